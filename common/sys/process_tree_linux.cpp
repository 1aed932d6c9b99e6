// The tree of a program on Linux: the program runs under a keeper, a child
// subreaper that adopts every orphan of the tree and ends after all of it.
// The keeper is made with fork() in a process that has other threads, so
// from there to the program's exec only async-signal-safe calls run: every
// argument, the environment and the descriptors are prepared before.
#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "common/sys/fd.hpp"
#include "common/sys/process_tree.hpp"

namespace tvx {
namespace {

// What the keeper and the program need, made before the fork.
struct Prepared {
  std::vector<std::string> args, envs;
  std::vector<char*> argv, envp;
  ChildStream streams[3];
  int folder = -1;  // where the program starts; -1: here
  bool newSession = false, newGroup = false;
  int report = -1;  // the program's exec error goes here (close-on-exec)
};

// Every descriptor from `from` on.
void closeFrom(int from) {
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, from, ~0U, 0) == 0) return;
#endif
  rlimit r{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < (1 << 20) ? r.rlim_cur : (1 << 20);
  for (rlim_t fd = static_cast<rlim_t>(from); fd < top; ++fd) ::close(static_cast<int>(fd));
}

// Default handling of every signal, none blocked (this process ignores
// SIGPIPE, say, and its threads block others).
void defaultSignals() {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void execFailed(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// The program, in the keeper's child: its three streams, its folder, nothing
// else open but the report pipe (closed by the exec itself).
[[noreturn]] void execProgram(const Prepared& p) {
  const int report = ::fcntl(p.report, F_DUPFD_CLOEXEC, 3);
  int copies[3] = {-1, -1, -1};
  for (int t = 0; t < 3; ++t)
    if (p.streams[t].kind == ChildStream::Kind::descriptor) copies[t] = ::fcntl(p.streams[t].fd, F_DUPFD, 3);
  for (int t = 0; t < 3; ++t) {
    if (p.streams[t].kind == ChildStream::Kind::descriptor) {
      if (::dup2(copies[t], t) < 0) execFailed(report, errno);
    } else if (p.streams[t].kind == ChildStream::Kind::null) {
      const int null = ::open("/dev/null", t == 0 ? O_RDONLY : O_WRONLY);
      if (null < 0) execFailed(report, errno);
      if (null != t && (::dup2(null, t) < 0 || ::close(null) != 0)) execFailed(report, errno);
    }
  }
  if (p.folder >= 0 && ::fchdir(p.folder) != 0) execFailed(report, errno);
  if (::dup2(report, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) execFailed(report, errno);
  closeFrom(4);
  defaultSignals();
  ::execve(p.argv[0], p.argv.data(), p.envp.data());
  execFailed(3, errno);
}

// The keeper: adopts every orphan of the tree, reaps all of it, and ends
// once nothing of the tree is left, as the program ended.
[[noreturn]] void keep(const Prepared& p) {
  defaultSignals();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) execFailed(p.report, errno);
  if (p.newSession)
    (void)::setsid();
  else if (p.newGroup)
    (void)::setpgid(0, 0);
  const pid_t program = ::fork();
  if (program == 0) execProgram(p);
  if (program < 0) execFailed(p.report, errno);
  // Nothing of the caller's stays open here: the output must end with the tree.
  closeFrom(0);
  int status = 0;
  for (;;) {
    int st = 0;
    const pid_t ended = ::waitpid(-1, &st, 0);
    if (ended == program) status = st;
    if (ended < 0 && errno != EINTR) break;  // ECHILD: the tree has ended
  }
  if (WIFSIGNALED(status)) {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);  // the keeper's memory is the caller's
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// Living processes below pid, by parent, read from /proc.
std::vector<pid_t> below(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long n = std::strtol(e->d_name, &end, 10);
      if (n <= 0 || *end != '\0') continue;
      std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
      std::string stat;
      std::getline(in, stat);
      // "pid (name) state ppid ...": the name may hold anything, even ") ".
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 4 >= stat.size()) continue;
      const char state = stat[close + 2];
      const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
      if (state != 'Z' && state != 'X') children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(n));
    }
    ::closedir(d);
  }
  std::vector<pid_t> tree;
  std::vector<pid_t> next = {pid};
  while (!next.empty()) {
    const pid_t at = next.back();
    next.pop_back();
    const auto [from, to] = children.equal_range(at);
    for (auto it = from; it != to; ++it) {
      tree.push_back(it->second);
      next.push_back(it->second);
    }
  }
  return tree;
}

}  // namespace

Result<pid_t> spawnTree(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return fail("nothing to run");
  // No search on PATH between fork and exec: the program is named by its path.
  if (argv[0].front() != '/') return fail(argv[0] + ": " + std::strerror(ENOENT), ENOENT);
  auto report = makePipe();
  if (!report) return std::unexpected(report.error());
  Prepared p;
  p.args = argv;
  p.envs = options.environment ? changedEnvironment(*options.environment, options.env) : environmentWith(options.env);
  p.argv = cStrings(p.args);
  p.envp = cStrings(p.envs);
  p.streams[0] = options.in;
  p.streams[1] = options.out;
  p.streams[2] = options.err;
  p.folder = options.workingFolder;
  p.newSession = options.newSession;
  p.newGroup = options.newProcessGroup;
  p.report = report->write.get();

  const pid_t keeper = ::fork();
  if (keeper == 0) keep(p);
  if (keeper < 0) return fail(argv[0] + ": " + std::strerror(errno), errno);
  report->write.reset();
  // Ends when the program has started (its copy closes on exec) and the
  // keeper has let go of its own; an exec error arrives first.
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    const ssize_t n = ::read(report->read.get(), reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof err) return keeper;
  (void)waitForEnd(keeper);
  return fail(argv[0] + ": " + std::strerror(err), err);
}

bool treeGoneBy(pid_t, std::chrono::steady_clock::time_point) { return true; }

void killTree(pid_t pid, bool reaped) {
  // Orphans of the tree go to the keeper as their parents die, so a few
  // rounds reach processes started while the last one ran.
  for (int round = 0; round < 100; ++round) {
    const std::vector<pid_t> tree = below(pid);
    if (tree.empty()) break;
    for (const pid_t p : tree) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!reaped) ::kill(pid, SIGKILL);
}

}  // namespace tvx
#endif
