/*
 * Starts a program with a pipe as its input and a file for its output, then watches it by polling:
 * the file for text, the system for its end, and /proc for figures. A failed start leaves pid_ at
 * -1. Once the end has been collected, status_ holds it and the pid is no longer signalled or
 * waited for, since the system may give that number to another process.
 */
#include "tools/testserver/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/sys/fd.hpp"
#include "common/sys/spawn.hpp"

namespace tvx::testserver {
namespace fs = std::filesystem;

namespace {
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "VmRSS:   5120 kB" gives 5120: stol skips the blanks and stops before the unit. A process that
// is gone, or a field it lacks, gives -1.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  return -1;
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env, fs::path outputFile)
    : output_(std::move(outputFile)) {
  auto input = makePipe();
  if (!input) return;
  // Output and error share this one append-mode descriptor, so neither overwrites the other and
  // what the file held before stays.
  const UniqueFd output(::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!output) return;
  SpawnOptions options;
  options.in = ChildStream::from(input->read.get());
  options.out = options.err = ChildStream::from(output.get());
  options.env = env;
  if (auto pid = spawnProcess(argv, options)) pid_ = *pid;
  input_ = input->write.release();
}

ChildProcess::~ChildProcess() {
  closeInput();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    (void)waitForEnd(pid_);
  }
}

// SIGPIPE is ignored for the whole process from the first write on; otherwise writing to a child
// that has ended would kill this process.
void ChildProcess::writeInput(const std::string& text) {
  if (input_ < 0) return;
  ::signal(SIGPIPE, SIG_IGN);
  (void)writeAll(input_, text);  // a child that has gone reads nothing more
}

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto end = endedYet(pid_)) {
      // Exit status 3 is kept as 3, an end by signal 9 as -9.
      status_ = end->signalled ? -end->number : end->number;
      return status_;
    }
    // Tested after the look at the child, so a zero limit still checks once.
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string ChildProcess::output() const { return slurp(output_); }

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

long ChildProcess::residentKiB() const { return statusField(pid_, "VmRSS"); }
long ChildProcess::peakResidentKiB() const { return statusField(pid_, "VmHWM"); }
long ChildProcess::anonymousKiB() const { return statusField(pid_, "RssAnon"); }

long ChildProcess::proportionalKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  return -1;
}

void ChildProcess::resetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

long ChildProcess::threads() const { return statusField(pid_, "Threads"); }

long ChildProcess::openFiles() const {
  std::error_code ec;
  long n = 0;
  // An error on the way gives -1, not a partial count.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

std::chrono::milliseconds ChildProcess::cpuTime() const {
  std::string stat = slurp("/proc/" + std::to_string(pid_) + "/stat");
  // The program name in parentheses may itself hold spaces or ')', so counting starts after the
  // last ')'. In "42 (a b) S 1 ..." close + 2 lands on S, field 3; utime and stime are fields 14
  // and 15. At 100 ticks a second, 30 + 20 ticks make 500 ms.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

}  // namespace tvx::testserver
