#include "common/sys/spawn.hpp"

#include <fcntl.h>
#if defined(__APPLE__)
#include <mach/machine.h>
#endif
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <thread>

#include "common/sys/fd.hpp"
#include "common/sys/process_tree.hpp"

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
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void addStream(SpawnSetup& s, int fd, const ChildStream& stream) {
  switch (stream.kind) {
    case ChildStream::Kind::null:
      posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case ChildStream::Kind::descriptor:
      posix_spawn_file_actions_adddup2(&s.actions, stream.fd, fd);
      break;
    case ChildStream::Kind::inherit:
#if defined(__APPLE__)
      // POSIX_SPAWN_CLOEXEC_DEFAULT closes whatever no action names.
      posix_spawn_file_actions_addinherit_np(&s.actions, fd);
#endif
      break;
  }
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
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  (void)flags;
#else
#error "no way to keep descriptors out of children on this system"
#endif
}

#if defined(__APPLE__)
// Apple silicon's own slice first, then Intel's, then the system's usual
// choice: CPU_TYPE_ANY last keeps a program without either slice starting
// as it would without a preference (posix_spawnattr_setarchpref_np(3)).
// On an Intel Mac an arm64 slice cannot run and is passed over.
void preferNativeArchitecture(SpawnSetup& s) {
  cpu_type_t types[] = {CPU_TYPE_ARM64, CPU_TYPE_X86_64, CPU_TYPE_ANY};
  cpu_subtype_t subtypes[] = {CPU_SUBTYPE_ANY, CPU_SUBTYPE_ANY, CPU_SUBTYPE_ANY};
  std::size_t set = 0;
  // Refused, the start goes ahead with the system's usual choice.
  posix_spawnattr_setarchpref_np(&s.attr, std::size(types), types, subtypes, &set);
}
#endif

}  // namespace

Result<pid_t> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return fail("nothing to run");
  SpawnSetup s;
  addStream(s, 0, options.in);
  addStream(s, 1, options.out);
  addStream(s, 2, options.err);

  // Before the descriptors are closed: the folder is one of them. (glibc 2.29,
  // macOS 10.15.)
  if (options.workingFolder >= 0) posix_spawn_file_actions_addfchdir_np(&s.actions, options.workingFolder);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  closeTheRest(s, flags);
  if (options.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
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
#if defined(__APPLE__)
  if (options.nativeArchitecture) preferNativeArchitecture(s);
#endif

  std::vector<std::string> args = argv;
  std::vector<char*> cargs = cStrings(args);
  std::vector<std::string> envs = options.environment ? changedEnvironment(*options.environment, options.env)
                                                      : environmentWith(options.env);
  std::vector<char*> cenv = cStrings(envs);

  pid_t pid = 0;
  const int rc = options.searchPath
                     ? ::posix_spawnp(&pid, argv[0].c_str(), &s.actions, &s.attr, cargs.data(), cenv.data())
                     : ::posix_spawn(&pid, argv[0].c_str(), &s.actions, &s.attr, cargs.data(), cenv.data());
  if (rc != 0) return fail(argv[0] + ": " + std::strerror(rc), rc);
  return pid;
}

namespace {
ChildEnd endOf(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}
}  // namespace

Result<ChildEnd> waitForEnd(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("wait: ") + std::strerror(errno), errno);
  }
  return endOf(status);
}

std::optional<ChildEnd> endedYet(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return endOf(status);
}

Result<> waitFor(pid_t pid) {
  auto end = waitForEnd(pid);
  if (!end) return std::unexpected(end.error());
  if (end->signalled) return fail("signal " + std::to_string(end->number));
  if (end->number != 0) return fail("exit status " + std::to_string(end->number), end->number);
  return {};
}

void reapInBackground(pid_t pid) {
  std::thread([pid] { (void)waitFor(pid); }).detach();
}

namespace {

// A time limit as people read it: whole seconds, or milliseconds.
std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " с";
  return std::to_string(limit.count()) + " мс";
}

// Ends the child and everything in its process group, however it set itself up.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Reaps the child if it ends before deadline; false when it is still running
// then. Polls, with pauses that grow to 50 ms: a child that closed its output
// early is the unusual case, so a short wait costs little.
bool reapedBy(pid_t pid, std::chrono::steady_clock::time_point deadline, Result<>& status) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int raw = 0;
    const pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == pid) {
      const ChildEnd end = endOf(raw);
      if (end.signalled)
        status = fail("signal " + std::to_string(end.number));
      else if (end.number != 0)
        status = fail("exit status " + std::to_string(end.number), end.number);
      else
        status = {};
      return true;
    }
    if (got < 0 && errno != EINTR) {
      status = fail(std::string("wait: ") + std::strerror(errno), errno);
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

namespace {

// One stream of a capturing run: the read end of its pipe and where its bytes go.
struct Capture {
  UniqueFd from;
  std::string* into = nullptr;
};

// Reads every open capture until all have ended, the deadline passes (with a
// time limit) or more than maxOutput bytes came in all; the breach, if any.
std::optional<Error> readCaptures(std::vector<Capture>& captures, const CaptureLimits& limits,
                                  std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  std::size_t total = 0;
  char buf[4096];
  for (;;) {
    std::vector<pollfd> wanted;
    for (const Capture& c : captures)
      if (c.from) wanted.push_back({c.from.get(), POLLIN, 0});
    if (wanted.empty()) return std::nullopt;
    int wait = -1;
    if (limits.timeLimit.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error{"не закончилась за " + limitText(limits.timeLimit)};
      wait = static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    const int ready = ::poll(wanted.data(), wanted.size(), wait);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    for (Capture& c : captures) {
      if (!c.from) continue;
      const auto it = std::ranges::find(wanted, c.from.get(), &pollfd::fd);
      if (it == wanted.end() || it->revents == 0) continue;
      const ssize_t n = ::read(c.from.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        c.from.reset();
        continue;
      }
      const std::size_t room = limits.maxOutput - total;
      const std::size_t kept = std::min(room, static_cast<std::size_t>(n));
      c.into->append(buf, kept);
      total += kept;
      if (static_cast<std::size_t>(n) > room) return Error{"вывод длиннее " + std::to_string(limits.maxOutput) + " байт"};
    }
  }
}

}  // namespace

Completed runCapturing(const std::vector<std::string>& argv, Collect collect, const CaptureLimits& limits,
                       int workingFolder) {
  Completed done;
  auto out = makePipe();
  if (!out) return {"", std::unexpected(out.error())};
  Result<PipeEnds> err = PipeEnds{};
  if (collect == Collect::apart) err = makePipe();
  if (!err) return {"", std::unexpected(err.error())};
  const bool bounded = limits.timeLimit.count() > 0 || limits.maxOutput != std::numeric_limits<std::size_t>::max();
  SpawnOptions options;
  options.newProcessGroup = bounded;  // so a breach ends the program's children too
  options.workingFolder = workingFolder;
  options.out = ChildStream::from(out->write.get());
  if (collect == Collect::stderrToo) options.err = options.out;
  if (collect == Collect::apart) options.err = ChildStream::from(err->write.get());
  const bool tree = limits.wholeTree && limits.timeLimit.count() > 0;
  auto pid = tree ? spawnTree(argv, options) : spawnProcess(argv, options);
  // The child's copies are the only writers now.
  out->write.reset();
  err->write.reset();
  if (!pid) return {"", std::unexpected(pid.error())};

  std::vector<Capture> captures;
  captures.push_back({std::move(out->read), &done.output});
  if (collect == Collect::apart) captures.push_back({std::move(err->read), &done.errors});
  const auto deadline = std::chrono::steady_clock::now() + limits.timeLimit;
  std::optional<Error> breach = readCaptures(captures, limits, deadline);
  captures.clear();

  // The output has ended; the program itself (and with wholeTree all it
  // started) must end within the limit too.
  bool reaped = false;
  if (!breach && limits.timeLimit.count() > 0) {
    reaped = reapedBy(*pid, deadline, done.status);
    if (!reaped || (tree && !treeGoneBy(*pid, deadline)))
      breach = Error{"не закончилась за " + limitText(limits.timeLimit)};
  }
  if (breach) {
    if (tree)
      killTree(*pid, reaped);
    else
      killGroup(*pid);
    if (!reaped) (void)waitFor(*pid);  // killed: reaped, its status is the breach
    done.status = std::unexpected(*breach);
    return done;
  }
  if (limits.timeLimit.count() == 0) done.status = waitFor(*pid);
  return done;
}

Result<> runWaiting(const std::vector<std::string>& argv) {
  auto pid = spawnProcess(argv);
  if (!pid) return std::unexpected(pid.error());
  return waitFor(*pid);
}

void startUnwaited(const std::vector<std::string>& argv) {
  if (auto pid = spawnProcess(argv)) reapInBackground(*pid);
}

}  // namespace tvx
