// Pipes and sockets that no child process inherits, made the way each system
// allows: in one step on Linux (pipe2, SOCK_CLOEXEC), by fcntl right after
// creation on macOS, which has neither (there a child started by posix_spawn
// meanwhile inherits nothing anyway when POSIX_SPAWN_CLOEXEC_DEFAULT is used).
// Header-only, so that the agent and the menu-bar application share it; any
// thread may call these. Each returns what the system call it replaces would:
// -1 with errno on failure, and then nothing stays open.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace tvx {

// Sets FD_CLOEXEC on fd; false with errno when it cannot.
inline bool markCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

namespace detail {

// Closes fds and returns -1, keeping the errno of the step that failed.
inline int closeAndFail(std::initializer_list<int> fds) {
  const int error = errno;
  for (int fd : fds) ::close(fd);
  errno = error;
  return -1;
}

// The two-step ways, also used on Linux by the tests.
inline int pipeThenMark(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  if (!markCloseOnExec(fds[0]) || !markCloseOnExec(fds[1])) return closeAndFail({fds[0], fds[1]});
  return 0;
}

inline int socketThenMark(int family, int type, int protocol) {
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) return -1;
  if (!markCloseOnExec(fd)) return closeAndFail({fd});
#if defined(SO_NOSIGPIPE)
  // macOS: a write after the peer has gone fails with EPIPE instead of raising
  // SIGPIPE (Asio sets this only on the sockets it opens itself).
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return closeAndFail({fd});
#endif
  return fd;
}

}  // namespace detail

// Like pipe(2), with both ends close-on-exec.
inline int closeOnExecPipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#else
  return detail::pipeThenMark(fds);
#endif
}

// Like socket(2), close-on-exec, and on macOS without SIGPIPE (SO_NOSIGPIPE).
inline int closeOnExecSocket(int family, int type, int protocol) {
#if defined(__linux__)
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
  return detail::socketThenMark(family, type, protocol);
#endif
}

}  // namespace tvx
