#include "app/tty/posix_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "common/sys/spawn.hpp"

namespace tvx::app::posix {
namespace {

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
  auto ends = makePipe();
  if (!ends) return std::unexpected(ends.error());
  return std::shared_ptr<PosixPipe>(new PosixPipe(std::move(*ends)));
}

Result<> PosixPipe::write(std::string_view bytes) {
  if (!ends_.write) return fail("pipe closed", EBADF);
  return writeAll(ends_.write.get(), bytes);
}

std::string PosixPipe::readToEnd() {
  std::string out;
  // A read error ends the output as its end would: what arrived is all there is.
  if (ends_.read) (void)tvx::readToEnd(ends_.read.get(), out);
  return out;
}

std::shared_ptr<PosixFile> PosixFile::openForAppending(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return nullptr;
  return std::shared_ptr<PosixFile>(new PosixFile(std::move(fd)));
}

Launcher::Launcher() : gate_(std::make_shared<Gate>()) {}

Launcher::~Launcher() {
  // Waits for a callback in progress; later ones are dropped.
  std::lock_guard lock(gate_->mu);
  gate_->open = false;
}

Result<std::shared_ptr<ChildProcess>> Launcher::launch(ProcessSpec spec) {
  SpawnOptions options;
  options.searchPath = false;
  options.in = ChildStream::inherit();
  options.out = options.err = ChildStream::inherit();
  auto* input = dynamic_cast<PosixPipe*>(spec.standardInput.get());
  if (spec.standardInput && (input == nullptr || input->readFd() < 0)) return fail("unusable input pipe", EBADF);
  if (input != nullptr) options.in = ChildStream::from(input->readFd());

  // The child's end of each output pipe, closed here once the child holds it.
  std::vector<PosixPipe*> outPipes;
  const auto childStream = [&](const ChildOutput& output) -> Result<ChildStream> {
    if (const auto* p = std::get_if<std::shared_ptr<Pipe>>(&output)) {
      auto* pipe = dynamic_cast<PosixPipe*>(p->get());
      if (pipe == nullptr || pipe->writeFd() < 0) return fail("unusable output pipe", EBADF);
      outPipes.push_back(pipe);
      return ChildStream::from(pipe->writeFd());
    }
    if (const auto* f = std::get_if<std::shared_ptr<FileHandle>>(&output)) {
      const auto* file = dynamic_cast<PosixFile*>(f->get());
      if (file == nullptr) return fail("unusable output file", EBADF);
      return ChildStream::from(file->fd());
    }
    return ChildStream::inherit();
  };
  auto out = childStream(spec.output);
  if (!out) return std::unexpected(out.error());
  auto err = spec.errorOutput ? childStream(*spec.errorOutput) : out;
  if (!err) return std::unexpected(err.error());
  options.out = *out;
  options.err = *err;
  options.environment = std::move(spec.environment);

  std::vector<std::string> argv{spec.executable.string()};
  argv.insert(argv.end(), spec.arguments.begin(), spec.arguments.end());
  auto started = spawnProcess(argv, options);
  // The system's reason alone, without the program's name.
  if (!started) return fail(std::strerror(started.error().code), started.error().code);
  const pid_t pid = *started;

  // The child holds its ends now; keeping ours would hide the end of its output
  // from a reader, or the end of its input from the child.
  if (input != nullptr) input->closeRead();
  for (PosixPipe* pipe : outPipes) pipe->closeWrite();

  auto state = std::make_shared<ChildState>(pid);
  std::thread([state, gate = gate_, onEnd = std::move(spec.onTermination)] {
    // Wait without reaping, so terminate() never signals a recycled pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(state->mu);
      const auto end = waitForEnd(state->pid);
      state->status = end ? end->number : 0;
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

}  // namespace tvx::app::posix
