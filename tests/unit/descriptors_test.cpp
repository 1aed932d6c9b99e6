// Close-on-exec pipes and sockets: the one-step Linux calls and the two-step
// ways macOS takes, both run here.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <functional>

#include "common/sys/descriptors.hpp"

namespace tvx {
namespace {

// Needs an open descriptor: for a bad one fcntl returns -1, which has the FD_CLOEXEC bit set too.
// The tests therefore assert that the pipe or socket was made before they ask.
bool closesOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Descriptors, PipesCloseOnExecBothWays) {
  const std::pair<const char*, std::function<int(int*)>> ways[] = {
      {"this system's", closeOnExecPipe}, {"two-step", detail::pipeThenMark}};
  for (const auto& [name, makePipe] : ways) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(makePipe(fds), 0) << name;
    EXPECT_TRUE(closesOnExec(fds[0]) && closesOnExec(fds[1])) << name;
    // One byte fits in the pipe's buffer, so the write does not wait for a reader and the read
    // below finds it there.
    EXPECT_EQ(::write(fds[1], "x", 1), 1) << name;  // a working pipe
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1) << name;
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(Descriptors, SocketsCloseOnExecBothWaysAndFailLikeSocket) {
  const std::pair<const char*, std::function<int(int, int, int)>> ways[] = {
      {"this system's", closeOnExecSocket}, {"two-step", detail::socketThenMark}};
  for (const auto& [name, makeSocket] : ways) {
    const int fd = makeSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(fd, 0) << name;
    EXPECT_TRUE(closesOnExec(fd)) << name;
    ::close(fd);

    // Cleared so that the EAFNOSUPPORT below can come from this call alone; the marking step must
    // not replace the errno of a failed socket().
    errno = 0;
    EXPECT_EQ(makeSocket(-1, SOCK_STREAM, 0), -1) << name;
    EXPECT_EQ(errno, EAFNOSUPPORT) << name;
  }
}

}  // namespace
}  // namespace tvx
