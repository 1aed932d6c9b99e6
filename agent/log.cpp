#include "agent/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/text/text.hpp"

namespace tvx {
namespace {
std::mutex sinkMu;
LogSink& sink() {
  static LogSink s;
  return s;
}

std::mutex watchMu;
std::filesystem::path watched;  // under watchMu; empty: not watched
std::atomic<std::size_t> writtenSinceCheck{0};

// Runs trimLog on the watched file once every logCheckBytes written.
void noteWritten(std::size_t bytes) {
  if (writtenSinceCheck.fetch_add(bytes) + bytes < logCheckBytes) return;
  std::lock_guard lock(watchMu);
  if (writtenSinceCheck.load() < logCheckBytes) return;  // another writer checked
  writtenSinceCheck = 0;
  if (watched.empty()) return;
  struct stat before{};
  // A link in the log's place is left alone here; the start of a run reports it.
  if (::lstat(watched.c_str(), &before) != 0 || !S_ISREG(before.st_mode) ||
      static_cast<std::uintmax_t>(before.st_size) <= logTrimBytes)
    return;
  trimLog(watched);
  // A writer that does not append would go on at its old offset and leave a
  // hole as large as what was cut: send it back to the start.
  struct stat err{};
  if (::fstat(STDERR_FILENO, &err) == 0 && err.st_dev == before.st_dev && err.st_ino == before.st_ino &&
      (::fcntl(STDERR_FILENO, F_GETFL) & O_APPEND) == 0)
    ::lseek(STDERR_FILENO, 0, SEEK_SET);
}

}  // namespace

void trimLog(const std::filesystem::path& log) {
  // Opened without following a link: truncating would hit the link's target.
  const int fd = ::open(log.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) logLine({"agent.log:", std::strerror(errno), log.string()});
    return;
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > logTrimBytes)
    (void)::ftruncate(fd, 0);
  ::close(fd);
}

void watchLogSize(std::filesystem::path log) {
  std::lock_guard lock(watchMu);
  watched = std::move(log);
}

std::string formatLogLine(std::time_t when, std::initializer_list<std::string_view> items) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = stamp;
  // Items carry text from outside (server replies, paths, tool output): escaped,
  // none of them can end the line early or reach a terminal as a command.
  for (std::string_view item : items) {
    line += ' ';
    line += escapeControls(item);
  }
  return line;
}

void logLine(std::initializer_list<std::string_view> items) {
  std::string line = formatLogLine(std::time(nullptr), items);
  {
    std::lock_guard lock(sinkMu);
    if (sink()) {
      sink()(line);
      return;
    }
  }
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  noteWritten(line.size());
}

void setLogSink(LogSink s) {
  std::lock_guard lock(sinkMu);
  sink() = std::move(s);
}

}  // namespace tvx
