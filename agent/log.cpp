#include "agent/log.hpp"

#include <unistd.h>

#include <mutex>

#include "agent/text.hpp"

namespace tvx {
namespace {
std::mutex sinkMu;
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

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
}

void setLogSink(LogSink s) {
  std::lock_guard lock(sinkMu);
  sink() = std::move(s);
}

}  // namespace tvx
