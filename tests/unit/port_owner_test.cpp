// Who listens on a loopback port, read from the system's socket tables.
#include <gtest/gtest.h>

#include "agent/sys/port_owner.hpp"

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
  for (const auto& c : cases) EXPECT_EQ(linuxListeners(header + c.table, c.v6, 9000, 501), c.verdict) << c.name;
}
#endif

}  // namespace
}  // namespace tvx
