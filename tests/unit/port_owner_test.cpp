// Who listens on a loopback port, read from the system's socket tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/sys/port_owner.hpp"
#include "common/sys/files.hpp"

namespace tvx {
namespace {

#if defined(__linux__)
const char* const header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string row(const char* local, const char* state, unsigned uid) {
  return std::string("   0: ") + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + "        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

TEST(LinuxListeners, DecidesByTheListenersThatTakeConnectionsTo127001) {
  struct Case {
    const char* name;
    std::string table;
    bool v6;
    int verdict;
  } cases[] = {
      {"ours on 127.0.0.1", row("0100007F:2328", "0A", 501), false, 1},
      {"theirs on 127.0.0.1", row("0100007F:2328", "0A", 65534), false, -1},
      {"theirs on every address", row("00000000:2328", "0A", 65534), false, -1},
      {"ours, and theirs on every address", row("0100007F:2328", "0A", 501) + row("00000000:2328", "0A", 7), false, -1},
      {"theirs on another loopback address", row("0200007F:2328", "0A", 7), false, 0},
      {"theirs on another port", row("0100007F:2329", "0A", 7), false, 0},
      {"theirs connected, not listening", row("0100007F:2328", "01", 7), false, 0},
      {"ours on [::]", row("00000000000000000000000000000000:2328", "0A", 501), true, 1},
      {"theirs on [::]", row("00000000000000000000000000000000:2328", "0A", 7), true, -1},
      {"theirs on [::ffff:127.0.0.1]", row("0000000000000000FFFF00000100007F:2328", "0A", 7), true, -1},
      {"theirs on [::1]", row("00000000000000000000000001000000:2328", "0A", 7), true, 0},
      {"a damaged row", std::string("   0: 0100007F:2328 00000000:0000 0A\n"), false, 0},
      {"nothing", "", false, 0},
  };
  // Port 9000 is 2328 in hex, so the row with 2329 must not count.
  for (const auto& c : cases) EXPECT_EQ(linuxListeners(header + c.table, c.v6, 9000, 501), c.verdict) << c.name;
}

// A listener of this process on address (v4 or v6 text), its port; 0 when
// the machine has no such address.
struct OwnListener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit OwnListener(const char* address) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, address, &a4->sin_addr) == 1) {
      a4->sin_family = AF_INET;
      len = sizeof *a4;
    } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, address, &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
      len = sizeof *a6;
    }
    fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
    int off = 0;
    // With V6ONLY off, a socket on :: also takes IPv4 connections, which is why that case below
    // expects true. It must be set before bind.
    if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The address was zeroed, so port 0 lets the kernel pick a free port and getsockname reads it
    // back. On failure port stays 0, which the test checks, and the destructor still closes the
    // descriptor.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      return;
    port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~OwnListener() {
    if (fd >= 0) ::close(fd);
  }
};

// The system's own answer (the kernel's socket diagnostics) and the tables
// agree, for listeners of this user on the addresses that matter.
TEST(LinuxListeners, TheKernelsAnswerAgreesWithTheTables) {
  struct Case {
    const char* address;
    bool ours;
  } cases[] = {{"127.0.0.1", true}, {"0.0.0.0", true}, {"::", true}, {"127.0.0.2", false}, {"::1", false}};
  for (const auto& c : cases) {
    OwnListener l(c.address);
    if (l.port == 0) {
      ADD_FAILURE() << "cannot listen on " << c.address;
      continue;
    }
    EXPECT_EQ(listenerIsOurs(l.port), c.ours) << c.address;
    int tables = 0;
    // A listener sits in one table only: for :: the first gives 0 and the second 1, so the larger
    // value is kept. An unreadable table counts as empty.
    for (const auto& [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
      const int found = linuxListeners(readFile(path).value_or(""), v6, l.port, ::geteuid());
      tables = found < 0 ? -1 : std::max(tables, found);
    }
    EXPECT_EQ(tables > 0, c.ours) << c.address;
  }
  OwnListener gone("127.0.0.1");
  // The port is noted first, because the check needs it after the socket is closed.
  const std::uint16_t port = gone.port;
  ::close(gone.fd);
  // Keeps the destructor from closing the same number again, which could by then belong to another
  // descriptor.
  gone.fd = -1;
  EXPECT_FALSE(listenerIsOurs(port)) << "nobody listens";
}
#endif

}  // namespace
}  // namespace tvx
