// Runs a program as a child process with a changed environment and collects
// its exit status, standard output and standard error (for command-line tests).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvx::test {

struct ProgramRun {
  int status = -1;  // exit status, or -signal when a signal ended it
  std::string out;
  std::string err;
};

// env: NAME and value to set, or NAME and nullopt to remove, on top of this
// process's environment. stdinText is fed on standard input.
ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {},
                      const std::string& stdinText = "");

}  // namespace tvx::test
