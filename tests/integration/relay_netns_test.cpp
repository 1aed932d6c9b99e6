// The network under the agent goes away for real. CTest runs this program in
// a network namespace of its own ("unshare -n", as root), where loopback is
// the only link: taken down while the agent is online with a session open,
// nothing arrives any more (no data, no FIN, no RST) and connection attempts
// fail, as on a laptop whose Wi-Fi is gone. Without root and a namespace of
// its own it skips.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/relay_fixture.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/fake_browser.hpp"

namespace tvx::test {
namespace {

using testserver::ChildProcess;
using testserver::RelayServer;

bool link(const char* state) { return std::system((std::string("ip link set lo ") + state).c_str()) == 0; }

TEST(NetworkDown, NoticedByTheAgentWhichIsOnlineAgainWhenItReturns) {
  if (std::getenv("TVX_NETNS") == nullptr) GTEST_SKIP() << "needs root and a network namespace of its own";
  ASSERT_TRUE(link("up"));
  AgentSandbox sandbox;
  TempDir scratch;
  RelayServer relay;
  testserver::FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  sandbox.writeDevice(deviceJson(relay.url()));
  ChildProcess agent({TVX_FAST_AGENT, "--link-idle=1000", "--handshake=500", "--retry-first=100",
                      "--retry-grow-below=400", "run"},
                     {{"TVX_NO_UPDATE", "1"}}, scratch.path() / "agent.log");
  ASSERT_TRUE(agent.started());
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  peer->send(R"({"op":"hello"})");
  peer->send(R"({"op":"open","cid":"s1"})");
  auto data = relay.nextData();
  ASSERT_TRUE(data);
  ASSERT_TRUE(eventually([&] { return readStatus(sandbox).value("sessions", 0) == 1; })) << agent.output();
  ASSERT_EQ(readStatus(sandbox)["state"], "online");

  ASSERT_TRUE(link("down"));
  // The end sequence writes "offline", then the run loop adds the reason.
  EXPECT_TRUE(eventually([&] { return !readStatus(sandbox).value("error", "").empty(); }, 20s)) << agent.output();
  EXPECT_EQ(readStatus(sandbox)["state"], "offline");
  EXPECT_EQ(readStatus(sandbox)["error"], "сервер не отвечает дольше 1 с") << agent.output();
  EXPECT_TRUE(eventually([&] { return readStatus(sandbox).value("sessions", -1) == 0; }, 20s)) << agent.output();
  EXPECT_TRUE(agent.waitForOutput("сеанс s1 закрыт", 20s));
  // Attempts meanwhile fail and are retried with the usual waits.
  EXPECT_TRUE(agent.waitForOutput("нет связи: ", 20s));

  ASSERT_TRUE(link("up"));
  auto again = relay.nextControl(20s);
  ASSERT_TRUE(again) << agent.output();
  again->send(R"({"op":"hello"})");
  EXPECT_TRUE(eventually([&] { return readStatus(sandbox).value("state", "") == "online"; })) << agent.output();
}

}  // namespace
}  // namespace tvx::test
