// Child processes: every program the agent starts goes through here, with an
// argument vector found on PATH and no shell in between.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "agent/error.hpp"

namespace tvx {

struct SpawnOptions {
  enum class Stdio { inherit, null };
  Stdio stdinMode = Stdio::null;
  Stdio stdoutMode = Stdio::null;
  Stdio stderrMode = Stdio::null;
  bool newProcessGroup = false;  // the child leads a process group of its own
  bool newSession = false;       // the child leads a session of its own (implies a group)
  std::vector<std::string> setEnv;  // "NAME=value" entries added to this process's environment
};

// Starts argv[0] (searched on PATH when it holds no "/"). The caller owns the
// returned pid and must wait for it (waitFor) or hand it to reapInBackground.
Result<pid_t> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for the child to end: none on exit status 0, else "exit status N"
// (or "signal N" when a signal ended it).
Result<> waitFor(pid_t pid);

// A thread of its own waits for the child, so it never lingers as a zombie.
void reapInBackground(pid_t pid);

// Runs the program with standard input on the null device, waits, and returns
// everything it wrote to standard output (and, with Collect::stderrToo, to standard error,
// interleaved as written) together with how it ended.
struct Completed {
  std::string output;
  Result<> status;
};
enum class Collect { stdoutOnly, stderrToo };

// Bounds of a run whose program is not trusted to end or to be brief. With
// either bound the program leads a process group of its own, and breaking a
// bound kills that whole group: the run fails with "не закончилась за <limit>"
// when the output has not ended within timeLimit (a program that exits while a
// child of its own keeps the output open has not ended), or with "вывод длиннее
// <maxOutput> байт"; output holds what was read until then (at most maxOutput bytes).
struct CaptureLimits {
  std::size_t maxOutput = std::numeric_limits<std::size_t>::max();
  std::chrono::milliseconds timeLimit{0};  // zero: none
};

Completed runCapturing(const std::vector<std::string>& argv, Collect collect = Collect::stdoutOnly,
                       const CaptureLimits& limits = {});

// Runs the program with every stream on the null device and waits for it.
Result<> runWaiting(const std::vector<std::string>& argv);

// Starts the program with every stream on the null device and does not wait.
void startUnwaited(const std::vector<std::string>& argv);

}  // namespace tvx
