/*
 * Starts child processes with posix_spawnp and collects their exit. Every start goes through one
 * function that sets up streams, signals, process group and environment, so the public functions
 * differ only in what they do with the pid afterwards. A started child has to be waited for once:
 * spawnProcess leaves that to its caller, while the others wait themselves or hand it to a
 * background thread. Capturing reads a pipe until end of file or a breached limit, and only then
 * reaps the child.
 */
#include "agent/sys/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "agent/sys/descriptors.hpp"

extern char** environ;

namespace tvx {
namespace {

// Owns a posix_spawn_file_actions_t / posix_spawnattr_t for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same spawn objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// On Linux an inherited stream needs no action, since descriptors 0 to 2 stay open and the closing
// starts at 3.
void addStream(SpawnSetup& s, int fd, SpawnOptions::Stdio mode) {
  if (mode == SpawnOptions::Stdio::null)
    posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
#if defined(__APPLE__)
  else  // POSIX_SPAWN_CLOEXEC_DEFAULT closes whatever no action names
    posix_spawn_file_actions_addinherit_np(&s.actions, fd);
#endif
}

// The child gets standard input, output and error and nothing else: no
// socket, pipe or file that this process happened to hold open at the moment
// (a probe in flight, a relay connection), which a long-lived browser would
// otherwise keep for its whole life. Added after the stream actions.
void closeTheRest(SpawnSetup& s, short& flags) {
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  (void)s;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Actions run in the order they were added, so a pipe end at, say, 7 is copied to 1 before 7 is
  // closed.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  (void)flags;
#else
#error "no way to keep descriptors out of children on this system"
#endif
}

// This process's environment with the given entries added or replaced.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared: an extra "PATH=/x" drops the inherited "PATH=..." but keeps
    // "PATHS=...".
    for (const auto& x : extra)
      if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The pointers refer into v's strings, so v must outlive the result and stay unchanged; the
// closing null ends the list for posix_spawnp.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A stdoutPipe of -1 means no pipe, and the modes in options apply. Otherwise the pipe becomes the
// child's standard output, and its standard error too when stderrToPipe is set. The dup2 copies
// are not close-on-exec, so they survive into the program.
Result<pid_t> start(const std::vector<std::string>& argv, const SpawnOptions& options,
                    int stdoutPipe, bool stderrToPipe = false) {
  if (argv.empty() || argv[0].empty()) return fail("nothing to run");
  SpawnSetup s;
  addStream(s, 0, options.stdinMode);
  if (stdoutPipe >= 0)
    posix_spawn_file_actions_adddup2(&s.actions, stdoutPipe, 1);
  else
    addStream(s, 1, options.stdoutMode);
  if (stderrToPipe)
    posix_spawn_file_actions_adddup2(&s.actions, stdoutPipe, 2);
  else
    addStream(s, 2, options.stderrMode);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  closeTheRest(s, flags);
  // A new session already makes the child the leader of its own group, so the group option matters
  // only without it.
  if (options.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Zero makes the child's pid its group id, which is what lets killGroup address the group as
    // -pid.
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  // The child starts with no blocked signals and default handlers, whatever
  // this process has set up for itself (SIGPIPE ignored, say).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<std::string> args = argv;
  std::vector<char*> cargs = cStrings(args);
  std::vector<std::string> envs = mergedEnvironment(options.setEnv);
  std::vector<char*> cenv = cStrings(envs);

  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  int rc = posix_spawnp(&pid, argv[0].c_str(), &s.actions, &s.attr, cargs.data(), cenv.data());
  if (rc != 0) return fail(argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

Result<pid_t> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  return start(argv, options, -1);
}

// Blocks until the child ends and reaps it, so a pid may be passed here only once. A program that
// exits with 3 gives "exit status 3" with error code 3; one ended by a signal gives an error
// naming the signal number.
Result<> waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)), WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return fail("signal " + std::to_string(WTERMSIG(status)));
  return fail("ended abnormally");
}

void reapInBackground(pid_t pid) {
  // The detached thread exists to reap the child, which would otherwise remain a zombie; the exit
  // status is dropped.
  std::thread([pid] { (void)waitFor(pid); }).detach();
}

namespace {

// A time limit as people read it: whole seconds, or milliseconds.
std::string limitText(std::chrono::milliseconds limit) {
  // 2000 ms reads as 2 seconds, while 1500 ms stays in milliseconds.
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " с";
  return std::to_string(limit.count()) + " мс";
}

// Ends the child and everything in its process group, however it set itself up.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

Completed runCapturing(const std::vector<std::string>& argv, Collect collect, const CaptureLimits& limits) {
  int fds[2];
  if (closeOnExecPipe(fds) != 0) return {"", fail(std::string("pipe: ") + std::strerror(errno))};
  const bool bounded = limits.timeLimit.count() > 0 || limits.maxOutput != std::numeric_limits<std::size_t>::max();
  SpawnOptions options;
  options.newProcessGroup = bounded;  // so a breach ends the program's children too
  // The parent's write end is closed straight after the start, whether it worked or not; while it
  // stayed open, read would never report end of file.
  auto pid = start(argv, options, fds[1], collect == Collect::stderrToo);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return {"", std::unexpected(pid.error())};
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits.timeLimit;
  std::string output;
  std::optional<Error> breach;
  char buf[4096];
  for (;;) {
    if (limits.timeLimit.count() > 0) {
      // Rounded up, so that a remaining 0.4 ms polls for 1 ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fds[0], POLLIN, 0};
      // Each wait is at most 60 s, which also keeps the value within int. With a 90 s limit the
      // first poll may return 0 before the deadline; the loop then goes round and waits for the
      // other 30 s.
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000))) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && Clock::now() >= deadline) {
        breach = Error{"не закончилась за " + limitText(limits.timeLimit)};
        break;
      }
      if (ready <= 0) continue;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // With a limit of 10 and 8 bytes held, a read of 5 leaves room for 2: those are kept and the
      // breach is recorded. Output of exactly 10 bytes is no breach.
      const std::size_t room = limits.maxOutput - output.size();
      output.append(buf, std::min(room, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) > room) {
        breach = Error{"вывод длиннее " + std::to_string(limits.maxOutput) + " байт"};
        break;
      }
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // Killed before the wait, which could otherwise block on a program still running. Until it is
  // reaped the pid cannot be reused, so the signal reaches the right process. A breach needs a
  // limit, and any limit gave the child its own group.
  if (breach) killGroup(*pid);
  ::close(fds[0]);
  Result<> status = waitFor(*pid);
  // The breach replaces the status left by the kill, so the caller sees the reason; output read so
  // far is still returned.
  if (breach) status = std::unexpected(*breach);
  return {std::move(output), std::move(status)};
}

Result<> runWaiting(const std::vector<std::string>& argv) {
  auto pid = spawnProcess(argv);
  if (!pid) return std::unexpected(pid.error());
  return waitFor(*pid);
}

void startUnwaited(const std::vector<std::string>& argv) {
  // A failed start is ignored, as there is no child to reap.
  if (auto pid = spawnProcess(argv)) reapInBackground(*pid);
}

}  // namespace tvx
