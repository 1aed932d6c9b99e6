/*
 * Wraps close, pipe, write and read so that failures come back as a Result with the errno, while a
 * transfer interrupted by a signal is simply tried again.
 */
#include "common/sys/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sys/descriptors.hpp"

namespace tvx {

// The old descriptor is closed before fd is stored, so fd must not be the one already owned.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<PipeEnds> makePipe() {
  int fds[2];
  if (closeOnExecPipe(fds) != 0) return fail(std::string("pipe: ") + std::strerror(errno), errno);
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write: ") + std::strerror(errno), errno);
    }
    // write may take only part: when 4 of 10 bytes went out, the next turn offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> readToEnd(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return fail(std::string("read: ") + std::strerror(errno), errno);
    }
  }
}

}  // namespace tvx
