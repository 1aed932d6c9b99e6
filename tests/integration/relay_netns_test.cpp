// The network under the agent goes away and changes for real. CTest runs this
// program in a network namespace of its own ("unshare -n", as root), where
// loopback is the only link: taken down while the agent is online with a
// session open, nothing arrives any more (no data, no FIN, no RST) and
// connection attempts fail, as on a laptop whose Wi-Fi is gone; the kernel
// reports each change to the agent's network watch, as it reports a Wi-Fi
// switch. Without root and a namespace of its own it skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/support/relay_fixture.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/fake_browser.hpp"

namespace tvx::test {
namespace {

using testserver::ChildProcess;
using testserver::RelayServer;

bool ip(const std::string& args) { return std::system(("ip " + args).c_str()) == 0; }
bool link(const char* state) { return ip(std::string("link set lo ") + state); }

class NetworkChange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TVX_NETNS") == nullptr) GTEST_SKIP() << "needs root and a network namespace of its own";
    ASSERT_TRUE(link("up"));
    sandbox.writeDevice(deviceJson(relay.url()));
  }

  std::unique_ptr<ChildProcess> startAgent(std::vector<std::string> delays) {
    std::vector<std::string> argv = {TVX_FAST_AGENT};
    argv.insert(argv.end(), delays.begin(), delays.end());
    argv.push_back("run");
    return std::make_unique<ChildProcess>(argv, ChildProcess::EnvChanges{{"TVX_NO_UPDATE", "1"}},
                                          scratch.path() / "agent.log");
  }

  std::shared_ptr<testserver::WsPeer> online(std::chrono::milliseconds limit = 10s) {
    auto peer = relay.nextControl(limit);
    if (!peer) return nullptr;
    peer->send(R"({"op":"hello"})");
    if (!eventually([&] { return readStatus(sandbox).value("state", "") == "online"; })) return nullptr;
    return peer;
  }

  AgentSandbox sandbox;
  TempDir scratch;
  RelayServer relay;
};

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

// The network comes back while the agent waits between attempts: it dials at
// once instead of when the wait is over (4 s and more here).
TEST_F(NetworkChange, BackOnlineAtOnceWhenTheNetworkReturns) {
  auto agent = startAgent({"--retry-first=2000", "--retry-grow-below=60000", "--link-idle=1000", "--recheck=500",
                           "--settle=50", "--handshake=500"});
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(online()) << agent->output();
  ASSERT_TRUE(link("down"));
  EXPECT_TRUE(eventually([&] { return !readStatus(sandbox).value("error", "").empty(); }, 5s)) << agent->output();
  std::this_thread::sleep_for(3s);  // the first waits pass; the agent is in one of 4 s or more
  ASSERT_TRUE(link("up"));
  const auto back = std::chrono::steady_clock::now();
  auto again = online(5s);
  ASSERT_TRUE(again) << agent->output();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 1500ms) << agent->output();
  EXPECT_TRUE(agent->waitForOutput("сеть изменилась: подключаюсь снова", 1s)) << agent->output();
}

// A real change of the interface (an address added, with its routes): the
// connection that still answers is kept after one check for the whole burst;
// one whose relay no longer answers is replaced within the check's deadline,
// long before its idle limit.
TEST_F(NetworkChange, AChangeChecksTheConnection) {
  auto agent = startAgent({"--link-idle=30000", "--recheck=500", "--settle=50"});
  ASSERT_TRUE(agent->started());
  auto peer = online();
  ASSERT_TRUE(peer) << agent->output();

  ASSERT_TRUE(ip("addr add 127.0.0.3/8 dev lo"));
  EXPECT_TRUE(eventually([&] { return peer->pings() == 1; }, 5s)) << peer->pings();
  EXPECT_FALSE(relay.nextControl(1s)) << "the live connection was replaced";
  EXPECT_EQ(peer->pings(), 1u) << "one check for the burst";
  EXPECT_FALSE(peer->closed());

  peer->freeze();
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(ip("addr add 127.0.0.4/8 dev lo"));
  auto again = online(5s);
  ASSERT_TRUE(again) << agent->output();
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 2s);
  EXPECT_TRUE(agent->waitForOutput("нет связи: сеть изменилась: сервер не ответил на проверку связи за 500 мс"))
      << agent->output();
}

}  // namespace
}  // namespace tvx::test
