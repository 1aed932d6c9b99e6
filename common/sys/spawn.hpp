// Child processes: every program the agent, the menu-bar application's
// terminal stand-in and the test tools start goes through here, with an
// argument vector and no shell in between. A child starts with default signal
// handling and nothing blocked, and with standard input, output and error
// only: no other descriptor of this process reaches it. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/sys/environment.hpp"

namespace tvx {

// One standard stream of a child: the null device, this process's own, or a
// descriptor of this process (which stays this process's to close).
struct ChildStream {
  enum class Kind { null, inherit, descriptor };
  Kind kind = Kind::null;
  int fd = -1;
  static ChildStream null() { return {}; }
  static ChildStream inherit() { return {Kind::inherit, -1}; }
  static ChildStream from(int fd) { return {Kind::descriptor, fd}; }
};

struct SpawnOptions {
  ChildStream in, out, err;      // the null device unless set
  bool newProcessGroup = false;  // the child leads a process group of its own
  bool newSession = false;       // the child leads a session of its own (implies a group)
  bool searchPath = true;        // argv[0] without a "/" is looked for on PATH
  // macOS: a universal program runs its arm64 slice on Apple silicon, else its
  // x86-64 one, else what the system would pick. A process under Rosetta
  // otherwise passes its Intel preference on to every program it starts, and
  // the child runs translated too. Never fails where a start without it would
  // succeed. Ignored elsewhere.
  bool nativeArchitecture = true;
  EnvChanges env;                // applied to the environment below
  // The child's environment ("NAME=value"); none: this process's.
  std::optional<std::vector<std::string>> environment;
  // A folder held by this process (a descriptor it keeps) where the child
  // starts: its working folder, against which relative paths in argv (argv[0]
  // included) are resolved. -1: this process's working folder.
  int workingFolder = -1;
};

// Starts argv[0]. The caller owns the returned pid and must wait for it
// (waitFor, waitForEnd) or hand it to reapInBackground. Error: "<argv[0]>:
// <reason>", code the system's error number.
Result<pid_t> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// How a child ended: its exit status, or the signal that ended it.
struct ChildEnd {
  bool signalled = false;
  int number = 0;  // the exit status, or the signal's number
};

// Waits for the child to end and reaps it. Error: "wait: <reason>".
Result<ChildEnd> waitForEnd(pid_t pid);

// Reaps the child when it has ended; nullopt while it runs (or cannot be waited for).
std::optional<ChildEnd> endedYet(pid_t pid);

// Waits for the child to end: none on exit status 0, else "exit status N"
// (code N) or "signal N".
Result<> waitFor(pid_t pid);

// A thread of its own waits for the child, so it never lingers as a zombie.
void reapInBackground(pid_t pid);

// What a program wrote to standard output (and, with Collect::stderrToo, to
// standard error, interleaved as written; with Collect::apart, standard error
// on its own in errors) together with how it ended: the output counts even
// when the run failed.
struct [[nodiscard]] Completed {
  Completed() = default;
  Completed(std::string out, Result<> end, std::string err = {})
      : output(std::move(out)), status(std::move(end)), errors(std::move(err)) {}
  std::string output;
  Result<> status;
  std::string errors;
};
enum class Collect { stdoutOnly, stderrToo, apart };

// Bounds of a run whose program is not trusted to end or to be brief. With
// either bound the program leads a process group of its own, and breaking a
// bound kills that whole group: the run fails with "не закончилась за <limit>"
// when the program has not exited, or its output has not ended, within
// timeLimit (a program that exits while a child of its own keeps the output
// open has not ended; one that closes its output and stays has not either), or
// with "вывод длиннее <maxOutput> байт" (both streams together); output holds
// what was read until then (at most maxOutput bytes).
//
// wholeTree (with a time limit, and argv[0] an absolute path): the program's
// whole tree of processes is held together (common/sys/process_tree): the
// run has not ended while a process of it lives, and a bound broken kills all
// of it, those in sessions or groups of their own included.
struct CaptureLimits {
  std::size_t maxOutput = std::numeric_limits<std::size_t>::max();
  std::chrono::milliseconds timeLimit{0};  // zero: none
  bool wholeTree = false;
};

// Runs the program with standard input on the null device and waits. With a
// workingFolder (a descriptor the caller keeps), the program starts there, as
// SpawnOptions::workingFolder says.
Completed runCapturing(const std::vector<std::string>& argv, Collect collect = Collect::stdoutOnly,
                       const CaptureLimits& limits = {}, int workingFolder = -1);

// Runs the program with every stream on the null device and waits for it.
Result<> runWaiting(const std::vector<std::string>& argv);

// Starts the program with every stream on the null device and does not wait.
void startUnwaited(const std::vector<std::string>& argv);

}  // namespace tvx
