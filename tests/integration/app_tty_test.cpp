// The terminal stand-in of the menu-bar application as a program: it supervises
// the real agent, pairs through its prompt, pauses and resumes from its menu,
// opens pages, quits, and keeps to a single instance.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/endpoints.hpp"
#include "tests/support/sandbox.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/http_server.hpp"
#include "tools/testserver/relay_server.hpp"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;
using testserver::ChildProcess;
using testserver::RelayServer;

class TtyAppTest : public ::testing::Test {
 protected:
  TtyAppTest() {
    // xdg-open stands in here and records what it was asked to open.
    std::filesystem::create_directories(dir.path() / "bin");
    const auto xdg = dir.path() / "bin/xdg-open";
    std::ofstream(xdg) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (dir.path() / "opened").string() << "\"\n";
    std::filesystem::permissions(xdg, std::filesystem::perms::owner_all);
  }

  std::unique_ptr<ChildProcess> startApp(const std::string& name, ChildProcess::EnvChanges env = {}) {
    env.push_back({"HOME", home().string()});
    env.push_back({"PATH", (dir.path() / "bin").string() + ":" + TVX_FAKES_BIN + ":/usr/bin:/bin"});
    env.push_back({"TVX_FAKE_DIR", (dir.path() / "fakes").string()});
    env.push_back({"TVX_NO_UPDATE", "1"});
    env.push_back({"XDG_CONFIG_HOME", std::nullopt});
    for (const char* unset : {"TVX_HOME", "TVX_API", "TVX_PARENT"}) env.push_back({unset, std::nullopt});
    for (const auto& [k, v] : extraEnv) env.push_back({k, v});
    auto app = std::make_unique<ChildProcess>(std::vector<std::string>{TVX_APP_BINARY, "--agent", TVX_AGENT_BINARY},
                                              env, dir.path() / (name + ".out"));
    EXPECT_TRUE(app->started());
    return app;
  }
  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path support() const { return home() / "Library/Application Support/Tavrix"; }
  void writeDevice(const std::string& relay) const {
    std::filesystem::create_directories(support());
    std::ofstream(support() / "device.json") << nlohmann::json{{"token", "tok"}, {"relay", relay}, {"name", "Mac"}}.dump();
  }
  // Output written after the given offset.
  static bool waitForAfter(const ChildProcess& app, std::size_t offset, const std::string& text,
                           std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const std::string out = app.output();
      if (out.size() > offset && out.find(text, offset) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no \"" << text << "\" in:\n" << app.output().substr(offset);
    return false;
  }

  TempDir dir;
  std::vector<std::pair<std::string, std::string>> extraEnv;
};

std::optional<bool> nextPauseRequest(testserver::WsPeer& peer) {
  while (auto message = peer.receive(10s)) {
    const auto json = nlohmann::json::parse(message->data, nullptr, false);
    if (json.is_object() && json.value("op", "") == "set_paused") return json.value("paused", false);
  }
  return std::nullopt;
}

TEST_F(TtyAppTest, PairsFromThePromptThenPausesAndResumesFromTheMenu) {
  RelayServer relay;
  relay.greetWith(R"({"op":"hello"})");
  testserver::HttpServer pairing([&](const testserver::RecordedRequest&) {
    testserver::CannedReply reply;
    reply.body = nlohmann::json{{"token", "tok-tty"}, {"relay", relay.url()}}.dump();
    return reply;
  });
  extraEnv = {{"TVX_API", pairing.url()}};
  auto app = startApp("pair");

  // Unpaired: the menu says so and the pairing prompt opens by itself.
  ASSERT_TRUE(waitForAfter(*app, 0, "[questionmark.circle]  Tavrix: Mac не подключён"));
  ASSERT_TRUE(waitForAfter(*app, 0, "Код, например ABCD2345: "));
  app->writeInput(" abcd2345 \n\n");  // the code, then Enter for "Подключить"
  ASSERT_TRUE(waitForAfter(*app, 0, "== Готово! =="));
  std::size_t mark = app->output().size();
  app->writeInput("\n");
  ASSERT_TRUE(waitForAfter(*app, mark, "Подключить заново (новый код)…"));
  EXPECT_EQ(nlohmann::json::parse(pairing.requests().at(0).body).value("code", ""), "abcd2345");

  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().header("Authorization"), "Bearer tok-tty");
  ASSERT_TRUE(waitForAfter(*app, mark, "● На связи — ассистент может открыть браузер"));

  mark = app->output().size();
  app->writeInput("p\n");
  EXPECT_EQ(nextPauseRequest(*peer), true);
  peer->send(R"({"op":"paused"})");
  ASSERT_TRUE(waitForAfter(*app, mark, "⏸ Пауза — браузер закрыт для ассистента"));
  ASSERT_TRUE(waitForAfter(*app, mark, "Снять паузу   [p]"));

  mark = app->output().size();
  app->writeInput("4\n");  // the pause item by its number
  EXPECT_EQ(nextPauseRequest(*peer), false);
  peer->send(R"({"op":"resumed"})");
  ASSERT_TRUE(waitForAfter(*app, mark, "● На связи — ассистент может открыть браузер"));

  app->writeInput("q\n");
  EXPECT_EQ(app->wait(10s), 0);
  EXPECT_TRUE(peer->waitClosed()) << "the agent ended with the application";
}

TEST_F(TtyAppTest, OpensPagesAndQuitsAtTheEndOfInput) {
  auto app = startApp("open");
  ASSERT_TRUE(waitForAfter(*app, 0, "Код, например ABCD2345: "));
  app->writeInput("\n2\n");  // no code, "Отмена"
  std::size_t mark = app->output().size();
  app->writeInput("6\n7\ne\n");
  ASSERT_TRUE(waitForAfter(*app, mark, "открыть: " + (support() / "agent.log").string()));
  app->closeInput();
  EXPECT_EQ(app->wait(10s), 0);
  // xdg-open runs on its own; the three requests may land in any order.
  const std::string base(endpoints::webBase);
  std::multiset<std::string> opened;
  for (int i = 0; i < 500 && opened.size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
    std::istringstream lines(slurp(dir.path() / "opened"));
    opened.clear();
    for (std::string line; std::getline(lines, line);) opened.insert(line);
  }
  EXPECT_EQ(opened, (std::multiset<std::string>{base + "/#mac", base + "/screen", (support() / "agent.log").string()}));
  // The first launch switched start at login on.
  EXPECT_NE(slurp(home() / "Library/LaunchAgents/ai.tavrix.browser.plist").find("<string>Aqua</string>"),
            std::string::npos);
}

TEST_F(TtyAppTest, SecondInstanceExitsAtOnceAndShowsNothing) {
  writeDevice("ws://127.0.0.1:1");
  auto first = startApp("first");
  ASSERT_TRUE(waitForAfter(*first, 0, "[network]"));
  auto second = startApp("second");
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_EQ(second->output(), "");
  // The first is unaffected and still answers.
  const std::size_t mark = first->output().size();
  first->writeInput("8\n");  // the pairing dialog
  ASSERT_TRUE(waitForAfter(*first, mark, "== Подключить Mac к ассистенту Tavrix =="));
  first->writeInput("\n2\nq\n");
  EXPECT_EQ(first->wait(10s), 0);
}

}  // namespace
}  // namespace tvx::test
