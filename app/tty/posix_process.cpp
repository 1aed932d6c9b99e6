#include "app/tty/posix_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/sys/descriptors.hpp"

extern char** environ;

namespace tvx::app::posix {
namespace {

std::string reason(int error) { return std::strerror(error); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the posix_spawn descriptions of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// One child: its pid until it is reaped, then how it ended.
struct ChildState {
  explicit ChildState(pid_t p) : pid(p) {}
  const pid_t pid;
  std::mutex mu;
  std::condition_variable ended;
  bool reaped = false;  // the pid is gone and may belong to another process now
  bool exited = false;  // the end has been reported
  int status = 0;
};

class PosixProcess final : public ChildProcess {
 public:
  explicit PosixProcess(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  bool isRunning() override {
    std::lock_guard lock(state_->mu);
    return !state_->exited;
  }
  pid_t processIdentifier() override { return state_->pid; }
  void terminate() override {
    std::lock_guard lock(state_->mu);
    if (!state_->reaped) ::kill(state_->pid, SIGTERM);
  }
  void waitUntilExit() override {
    std::unique_lock lock(state_->mu);
    state_->ended.wait(lock, [&] { return state_->exited; });
  }
  int terminationStatus() override {
    std::lock_guard lock(state_->mu);
    return state_->status;
  }

 private:
  std::shared_ptr<ChildState> state_;
};

}  // namespace

// Open while the launcher lives; a watcher runs a callback only under it.
struct Launcher::Gate {
  std::mutex mu;
  bool open = true;
};

Result<std::shared_ptr<PosixPipe>> PosixPipe::create() {
  int fds[2];
  if (closeOnExecPipe(fds) != 0) return fail("pipe: " + reason(errno), errno);
  return std::shared_ptr<PosixPipe>(new PosixPipe(fds[0], fds[1]));
}

PosixPipe::~PosixPipe() {
  closeRead();
  closeWrite();
}

void PosixPipe::closeRead() { closeFd(readFd_); }
void PosixPipe::closeWrite() { closeFd(writeFd_); }

Result<> PosixPipe::write(std::string_view bytes) {
  if (writeFd_ < 0) return fail("pipe closed", EBADF);
  while (!bytes.empty()) {
    const ssize_t n = ::write(writeFd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write: " + reason(errno), errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string PosixPipe::readToEnd() {
  std::string out;
  if (readFd_ < 0) return out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

std::shared_ptr<PosixFile> PosixFile::openForAppending(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<PosixFile>(new PosixFile(fd));
}

PosixFile::~PosixFile() { ::close(fd_); }

Launcher::Launcher() : gate_(std::make_shared<Gate>()) {}

Launcher::~Launcher() {
  // Waits for a callback in progress; later ones are dropped.
  std::lock_guard lock(gate_->mu);
  gate_->open = false;
}

Result<std::shared_ptr<ChildProcess>> Launcher::launch(ProcessSpec spec) {
  SpawnSetup s;
  auto* input = dynamic_cast<PosixPipe*>(spec.standardInput.get());
  if (spec.standardInput && (input == nullptr || input->readFd() < 0)) return fail("unusable input pipe", EBADF);
  if (input != nullptr) posix_spawn_file_actions_adddup2(&s.actions, input->readFd(), 0);

  PosixPipe* outPipe = nullptr;
  if (const auto* p = std::get_if<std::shared_ptr<Pipe>>(&spec.output)) {
    outPipe = dynamic_cast<PosixPipe*>(p->get());
    if (outPipe == nullptr || outPipe->writeFd() < 0) return fail("unusable output pipe", EBADF);
    posix_spawn_file_actions_adddup2(&s.actions, outPipe->writeFd(), 1);
    posix_spawn_file_actions_adddup2(&s.actions, outPipe->writeFd(), 2);
  } else if (const auto* f = std::get_if<std::shared_ptr<FileHandle>>(&spec.output)) {
    const auto* file = dynamic_cast<PosixFile*>(f->get());
    if (file == nullptr) return fail("unusable output file", EBADF);
    posix_spawn_file_actions_adddup2(&s.actions, file->fd(), 1);
    posix_spawn_file_actions_adddup2(&s.actions, file->fd(), 2);
  }

  std::vector<std::string> args{spec.executable.string()};
  args.insert(args.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<std::string> env = spec.environment ? *spec.environment : currentEnvironment();
  std::vector<char*> cargs = cStrings(args), cenv = cStrings(env);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &s.actions, &s.attr, cargs.data(), cenv.data());
  if (rc != 0) return fail(reason(rc), rc);

  // The child holds its ends now; keeping ours would hide the end of its output
  // from a reader, or the end of its input from the child.
  if (input != nullptr) input->closeRead();
  if (outPipe != nullptr) outPipe->closeWrite();

  auto state = std::make_shared<ChildState>(pid);
  std::thread([state, gate = gate_, onEnd = std::move(spec.onTermination)] {
    // Wait without reaping, so terminate() never signals a recycled pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(state->mu);
      int status = 0;
      while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
      }
      state->status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 1;
      state->reaped = true;
    }
    // Reported before the waiters wake, so a caller whose wait has returned
    // knows that the callback has already run.
    if (onEnd) {
      std::lock_guard lock(gate->mu);
      if (gate->open) onEnd();
    }
    std::lock_guard lock(state->mu);
    state->exited = true;
    state->ended.notify_all();
  }).detach();
  return std::shared_ptr<ChildProcess>(std::make_shared<PosixProcess>(std::move(state)));
}

std::filesystem::path findOnPath(const std::string& name) {
  const char* raw = std::getenv("PATH");
  const std::string path = raw != nullptr ? raw : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

bool startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const std::filesystem::path program = argv[0].find('/') == std::string::npos ? findOnPath(argv[0]) : std::filesystem::path(argv[0]);
  if (program.empty()) return false;
  SpawnSetup s;
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> cargs = cStrings(args);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, cargs.data(), environ) != 0) return false;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace tvx::app::posix
