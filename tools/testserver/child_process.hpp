// A program run beside a test or a benchmark: a pipe on its standard input,
// its output and error into one file, and what /proc says about it (memory,
// CPU time, threads, open files).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvx::testserver {

class ChildProcess {
 public:
  using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Starts argv with env applied on top of this process's environment; its
  // output and error go to outputFile.
  ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env, std::filesystem::path outputFile);
  ~ChildProcess();  // kills it (SIGKILL) if it still runs, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  void writeInput(const std::string& text);
  void closeInput();

  // The exit status (or -signal) once it has ended within limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig);

  std::string output() const;
  // Polls the output until it contains text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // From /proc (Linux); 0 or -1 when unknown.
  long residentKiB() const;      // VmRSS
  long peakResidentKiB() const;  // VmHWM
  long proportionalKiB() const;  // Pss: shared library pages divided among their users
  long anonymousKiB() const;     // RssAnon: the process's own memory
  void resetPeak() const;        // starts VmHWM over from the current resident size
  long threads() const;
  long openFiles() const;
  std::chrono::milliseconds cpuTime() const;  // user + system

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
};

}  // namespace tvx::testserver
