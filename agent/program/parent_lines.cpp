// Reading the parent channel's lines; apart from what they ask for, so that
// it builds without the relay link.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "agent/program/parent.hpp"
#include "common/text/text.hpp"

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

}  // namespace tvx
