// End to end with the real browser: "agent run" against the scripted relay,
// the distribution's Chromium started headless by the agent, and a DevTools
// session driven through the tunnel.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tests/support/relay_fixture.hpp"
#include "tools/testserver/child_process.hpp"

namespace tvx::test {
namespace {

using json = nlohmann::json;
using testserver::ChildProcess;
using testserver::RelayServer;
using testserver::WsMessage;
using testserver::WsPeer;

constexpr const char* chromium = "/usr/bin/chromium";
constexpr const char* headlessArgs =
    "--headless=new --no-sandbox --disable-gpu --disable-background-networking "
    "--disable-component-update --disable-sync --no-first-run";

// The process groups of the browsers started with this profile (the agent
// never stops its browser, so the test does).
void stopBrowsers(const fs::path& profile) {
  const std::string marker = "--user-data-dir=" + profile.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = slurp(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) == pid) ::killpg(pid, SIGKILL);
  }
}

// The browser-level DevTools URL from the profile's port file.
std::string chromeDevToolsUrl(const fs::path& profile) {
  std::string text = slurp(profile / "DevToolsActivePort");
  const auto nl = text.find('\n');
  std::string port = text.substr(0, nl), rest = text.substr(nl + 1);
  return "ws://127.0.0.1:" + port + rest.substr(0, rest.find('\n'));
}

// The answer with the given id, skipping events.
std::optional<WsMessage> answer(WsPeer& peer, int id) {
  for (int i = 0; i < 50; ++i) {
    auto m = peer.receive(30s);
    if (!m) return std::nullopt;
    auto j = json::parse(m->data, nullptr, false);
    if (j.is_object() && j.value("id", -1) == id) return m;
  }
  return std::nullopt;
}

class ChromiumTest : public ::testing::Test {
 protected:
  AgentSandbox sandbox;
  RelayServer relay;
  TempDir scratch;
  void SetUp() override {
    ASSERT_TRUE(fs::exists(chromium)) << "no Chromium at " << chromium << ": these tests drive it; scripts/setup installs it";
  }
  void TearDown() override { stopBrowsers(sandbox.process().settings.profileDir); }
};

TEST_F(ChromiumTest, DevToolsSessionThroughTheTunnel) {
  sandbox.writeDevice(deviceJson(relay.url()));
  ChildProcess agent({TVX_AGENT_BINARY, "run"},
                     {{"TVX_NO_UPDATE", "1"}, {"TVX_CHROME", chromium}, {"TVX_CHROME_ARGS", headlessArgs}},
                     scratch.path() / "agent.log");
  auto control = relay.nextControl();
  ASSERT_TRUE(control) << agent.output();
  control->send(R"({"op":"hello"})");
  ASSERT_TRUE(eventually([&] { return readStatus(sandbox).value("state", "") == "online"; }));

  control->send(R"({"op":"open","cid":"e2e-1"})");
  auto data = relay.nextData(60s);
  ASSERT_TRUE(data) << agent.output();
  EXPECT_EQ(data->request().target, "/data/e2e-1");
  EXPECT_TRUE(agent.waitForOutput("Ассистент открыл браузер."));
  EXPECT_TRUE(eventually([&] { return readStatus(sandbox).value("sessions", 0) == 1; }));

  // The same request straight to the browser gives the same bytes back.
  data->send(R"({"id":1,"method":"Browser.getVersion"})");
  auto version = answer(*data, 1);
  ASSERT_TRUE(version);
  EXPECT_FALSE(version->binary);
  auto direct = WsPeer::connect(chromeDevToolsUrl(sandbox.process().settings.profileDir));
  ASSERT_TRUE(direct);
  direct->send(R"({"id":1,"method":"Browser.getVersion"})");
  auto directVersion = answer(*direct, 1);
  ASSERT_TRUE(directVersion);
  EXPECT_EQ(version->data, directVersion->data);
  EXPECT_NE(json::parse(version->data)["result"]["product"].get<std::string>().find("Chrome"), std::string::npos);

  data->send(R"({"id":2,"method":"Target.createTarget","params":{"url":"about:blank"}})");
  auto created = answer(*data, 2);
  ASSERT_TRUE(created);
  const std::string targetId = json::parse(created->data)["result"]["targetId"];
  data->send(json{{"id", 3}, {"method", "Target.attachToTarget"},
                  {"params", {{"targetId", targetId}, {"flatten", true}}}}.dump());
  auto attached = answer(*data, 3);
  ASSERT_TRUE(attached);
  const std::string sessionId = json::parse(attached->data)["result"]["sessionId"];
  data->send(json{{"id", 4}, {"sessionId", sessionId}, {"method", "Runtime.evaluate"},
                  {"params", {{"expression", "6 * 7"}, {"returnByValue", true}}}}.dump());
  auto evaluated = answer(*data, 4);
  ASSERT_TRUE(evaluated);
  EXPECT_EQ(json::parse(evaluated->data)["result"]["result"]["value"], 42);

  // A second session reuses the running browser.
  control->send(R"({"op":"open","cid":"e2e-2"})");
  auto second = relay.nextData(30s);
  ASSERT_TRUE(second);
  second->send(R"({"id":7,"method":"Browser.getVersion"})");
  auto again = answer(*second, 7);
  ASSERT_TRUE(again);

  data->drop();
  second->close(1000);
  EXPECT_TRUE(eventually([&] { return readStatus(sandbox).value("sessions", -1) == 0; }));
  EXPECT_EQ(sandbox.tools().calls("osascript").size(), 1u) << "one launch, one notification";
  EXPECT_FALSE(agent.wait(0ms)) << "the agent keeps running";
}

}  // namespace
}  // namespace tvx::test
