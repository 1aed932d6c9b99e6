#include "agent/parent.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "agent/relay/control.hpp"
#include "agent/runloop.hpp"
#include "agent/text.hpp"

namespace tvx {

bool readParentLines(int fd, const std::function<void(std::string_view line)>& onLine) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    // Every complete line in what has arrived so far.
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl + 1 - start > parentLineLimit) return false;
      onLine(trimSpace(std::string_view(pending).substr(start, nl - start)));
    }
    pending.erase(0, start);
    if (pending.size() >= parentLineLimit) return false;

    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      if (!pending.empty()) onLine(trimSpace(pending));
      return true;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

void obeyParentLine(std::string_view line) {
  if (line == "quit") exitProcess(0);
  if (line != "pause" && line != "resume") return;
  // One snapshot per command; without a connection the command is dropped.
  if (auto send = relay::controlSend())
    (void)(*send)({{"op", "set_paused"}, {"paused", line == "pause"}});
}

void startParentReader() {
  std::thread([] {
    (void)readParentLines(STDIN_FILENO, obeyParentLine);
    exitProcess(0);
  }).detach();
}

}  // namespace tvx
