// The menu-bar application with real child processes: the real agent supervised
// against the test relay, its pairing run against a test pairing server, its log,
// and agents that crash, are missing or die under a write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/core/program.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/app_fixture.hpp"
#include "tools/testserver/http_server.hpp"
#include "tools/testserver/relay_server.hpp"

namespace tvx::app::test {
namespace {

using namespace std::chrono_literals;
using tvx::testserver::CannedReply;
using tvx::testserver::HttpServer;
using tvx::testserver::RecordedRequest;
using tvx::testserver::RelayServer;

// A sandboxed home shared by this process and its agents; the fake platform
// starts real children there.
class RealAgentTest : public ::testing::Test {
 protected:
  RealAgentTest() : platform(Processes::real), paths(appPaths(sandbox.home(), TVX_AGENT_BINARY)) {
    ignoreBrokenPipe();
    timings.restartDelay = 100ms;
  }
  ~RealAgentTest() override {
    if (app) app->stopAgent();
    app.reset();
    for (const auto& p : platform.realProcesses) {
      if (p->isRunning()) p->terminate();
      p->waitUntilExit();
    }
  }

  App& start(bool launched = true) {
    app = std::make_shared<App>(platform, paths, timings);
    if (launched) app->applicationDidFinishLaunching();
    return *app;
  }
  void writeDevice(const std::string& relay) const {
    std::filesystem::create_directories(paths.base);
    std::ofstream(paths.cfgURL) << nlohmann::json{{"token", "tok-1"}, {"relay", relay}, {"name", "Mac"}}.dump();
  }
  nlohmann::json status() const { return app->readStatus(); }
  // A stand-in agent: a shell script in the sandbox.
  std::filesystem::path script(const std::string& body) const {
    const auto file = sandbox.home() / "fake-agent";
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  }
  std::size_t runningChildren() const {
    return static_cast<std::size_t>(std::count_if(platform.realProcesses.begin(), platform.realProcesses.end(),
                                                  [](const auto& p) { return p->isRunning(); }));
  }
  bool refreshedTo(const std::string& line) {
    return platform.runUntil([&] {
      app->refresh();
      return platform.stateLine() == line;
    });
  }

  tvx::test::AgentSandbox sandbox;
  tvx::test::ScopedEnv noUpdate{"TVX_NO_UPDATE", "1"};
  FakePlatform platform;
  AppPaths paths;
  AppTimings timings;
  std::shared_ptr<App> app;
};

// The next set_paused request the agent forwards to the relay.
std::optional<bool> nextPauseRequest(testserver::WsPeer& peer) {
  while (auto message = peer.receive(10s)) {
    const auto json = nlohmann::json::parse(message->data, nullptr, false);
    if (json.is_object() && json.value("op", "") == "set_paused") return json.value("paused", false);
  }
  return std::nullopt;
}

TEST_F(RealAgentTest, SupervisedAgentGoesOnlinePausesResumesAndQuits) {
  RelayServer relay;
  relay.greetWith(R"({"op":"hello","paused":false})");
  writeDevice(relay.url());
  start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().header("Authorization"), "Bearer tok-1");
  ASSERT_TRUE(refreshedTo("● На связи — ассистент может открыть браузер"));
  EXPECT_TRUE(platform.item(Action::togglePause)->enabled);

  ASSERT_TRUE(platform.item(Action::togglePause)->choose());
  EXPECT_EQ(nextPauseRequest(*peer), true);
  peer->send(R"({"op":"paused"})");
  ASSERT_TRUE(refreshedTo("⏸ Пауза — браузер закрыт для ассистента"));
  EXPECT_EQ(platform.item(Action::togglePause)->title, "Снять паузу");

  ASSERT_TRUE(platform.item(Action::togglePause)->choose());
  EXPECT_EQ(nextPauseRequest(*peer), false);
  peer->send(R"({"op":"resumed"})");
  ASSERT_TRUE(refreshedTo("● На связи — ассистент может открыть браузер"));

  const auto agent = app->agent();
  ASSERT_TRUE(platform.item(Action::quitApp)->choose());
  EXPECT_TRUE(platform.terminated);
  EXPECT_FALSE(agent->isRunning()) << "terminated only after the agent exited";
  EXPECT_TRUE(peer->waitClosed());
  EXPECT_EQ(status().value("state", ""), "online") << "the agent writes nothing when told to quit";
  // Its output went to agent.log.
  EXPECT_NE(tvx::test::slurp(paths.logURL).find(" "), std::string::npos);
}

TEST_F(RealAgentTest, UnpairedAgentEndsWithoutRestart) {
  start();
  app->startAgent();
  ASSERT_TRUE(platform.runUntil([&] { return app->agent() == nullptr; }));
  EXPECT_EQ(status().value("state", ""), "unpaired");
  platform.runUntil([] { return false; }, 400ms);
  EXPECT_EQ(platform.launches.size(), 1u);
  EXPECT_TRUE(platform.pendingDelays().empty());
  app->refresh();
  EXPECT_EQ(platform.stateLine(), "○ Mac не подключён к ассистенту");
}

TEST_F(RealAgentTest, MissingAgentShowsTheReasonAndIsNotRetried) {
  paths.agentURL = sandbox.home() / "no-such-agent";
  writeDevice("ws://127.0.0.1:1");
  start();
  app->startAgent();
  EXPECT_EQ(platform.stateLine(), "Не удалось запустить туннель: No such file or directory");
  platform.runUntil([] { return false; }, 400ms);
  EXPECT_EQ(platform.launches.size(), 2u);
  EXPECT_TRUE(platform.realProcesses.empty());
  app->refresh();
  EXPECT_EQ(platform.stateLine(), "Не удалось запустить туннель: No such file or directory")
      << "kept until a start succeeds";
}

TEST_F(RealAgentTest, CrashingAgentRestartsAndNeverRunsTwice) {
  paths.agentURL = script("sleep 0.05; kill -SEGV $$");
  writeDevice("ws://127.0.0.1:1");
  start();
  std::size_t mostAtOnce = 0;
  ASSERT_TRUE(platform.runUntil([&] {
    app->startAgent();  // as the pairing dialog might, at any moment
    mostAtOnce = std::max(mostAtOnce, runningChildren());
    return platform.realProcesses.size() >= 5;
  }));
  EXPECT_EQ(mostAtOnce, 1u);
}

TEST_F(RealAgentTest, WritingToADeadAgentIsHarmless) {
  paths.agentURL = script("exit 0");
  writeDevice("ws://127.0.0.1:1");
  start();
  const auto agent = app->agent();
  ASSERT_NE(agent, nullptr);
  agent->waitUntilExit();  // its end is queued but not yet handled: the pipe is still held
  app->send("pause");
  app->togglePause();
  platform.runPosted();
  EXPECT_EQ(app->agent(), nullptr);
  EXPECT_EQ(platform.pendingDelays().size(), 1u);
}

TEST_F(RealAgentTest, AgentOutputContinuesAtTheStartOfATrimmedLog) {
  std::filesystem::create_directories(paths.base);
  std::ofstream(paths.logURL) << std::string(2 * 1024 * 1024 + 1, 'x');
  start();
  app->startAgent();  // no device record: the agent trims the log, logs why and ends
  ASSERT_TRUE(platform.runUntil([&] { return app->agent() == nullptr; }));
  const std::string log = tvx::test::slurp(paths.logURL);
  EXPECT_LT(log.size(), 1000u);
  EXPECT_EQ(log.find('\0'), std::string::npos) << "no hole of zero bytes";
  EXPECT_NE(log.find("нет подключения:"), std::string::npos);
}

TEST_F(RealAgentTest, ExistingLogIsKeptAndAppendedTo) {
  std::filesystem::create_directories(paths.base);
  std::ofstream(paths.logURL) << "earlier\n";
  start();
  app->startAgent();
  ASSERT_TRUE(platform.runUntil([&] { return app->agent() == nullptr; }));
  const std::string log = tvx::test::slurp(paths.logURL);
  EXPECT_TRUE(log.starts_with("earlier\n"));
  EXPECT_NE(log.find("нет подключения:"), std::string::npos);
}

// The pairing dialog running the real agent's "pair" against a test pairing server.
class RealPairingTest : public RealAgentTest {
 protected:
  RealPairingTest()
      : server([this](const RecordedRequest&) { return reply; }), api("TVX_API", server.url()) {}
  CannedReply reply;
  HttpServer server;
  tvx::test::ScopedEnv api;
};

TEST_F(RealPairingTest, PairingStoresTheRecordAndRestartsTheAgentOnIt) {
  RelayServer relay;
  reply.body = nlohmann::json{{"token", "tok-new"}, {"relay", relay.url()}}.dump();
  start();
  platform.alertAnswers = {{0, "  abcd2345\n"}, {0, ""}};
  platform.runPosted();  // the dialog queued at launch
  ASSERT_EQ(platform.alerts.size(), 2u);
  EXPECT_EQ(platform.alerts[1].messageText, "Готово!");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body).value("code", ""), "abcd2345");
  EXPECT_EQ(nlohmann::json::parse(tvx::test::slurp(paths.cfgURL)).value("token", ""), "tok-new");
  // The new agent runs on the new record.
  ASSERT_EQ(platform.launches.size(), 2u);
  EXPECT_EQ(platform.launches[1].arguments, std::vector<std::string>{"run"});
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().header("Authorization"), "Bearer tok-new");
  EXPECT_EQ(platform.item(Action::pairDialog)->title, "Подключить заново (новый код)…");
  // "--no-launchd": the login file is the application's, not the agent's job.
  EXPECT_TRUE(sandbox.tools().calls("launchctl").empty());
}

TEST_F(RealPairingTest, RefusedCodeShowsTheAgentsWordsAndKeepsTheOldRecord) {
  RelayServer relay;
  writeDevice(relay.url());
  start();
  ASSERT_TRUE(relay.nextControl());
  reply.status = 403;
  reply.body = R"({"error":"Код устарел, получите новый"})";
  platform.alertAnswers = {{0, "ABCD2345"}, {0, ""}};
  app->pairDialog();
  ASSERT_EQ(platform.alerts.size(), 2u);
  EXPECT_EQ(platform.alerts[1].messageText, "Не получилось подключить");
  EXPECT_EQ(platform.alerts[1].informativeText, "Не получилось подключить: Код устарел, получите новый\n");
  EXPECT_EQ(nlohmann::json::parse(tvx::test::slurp(paths.cfgURL)).value("token", ""), "tok-1");
  // The supervised agent was stopped for the run and is back on the old record.
  EXPECT_FALSE(platform.realProcesses[0]->isRunning());
  ASSERT_NE(app->agent(), nullptr);
  EXPECT_TRUE(app->agent()->isRunning());
  auto again = relay.nextControl();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->request().header("Authorization"), "Bearer tok-1");
}

// A reply far longer than a pipe holds: the agent refuses it in a few words,
// so neither it nor the dialog ever holds the whole of it.
TEST_F(RealPairingTest, AHugeReplyIsRefusedInAFewWords) {
  std::string reason;
  for (int i = 0; i < 20000; ++i) reason += "Ошибка ";  // about 260 KB of UTF-8
  reply.status = 400;
  reply.body = nlohmann::json{{"error", reason}}.dump();
  start();
  platform.alertAnswers = {{0, "ABCD2345"}, {0, ""}};
  platform.runPosted();
  ASSERT_EQ(platform.alerts.size(), 2u);
  EXPECT_EQ(platform.alerts[1].informativeText,
            "Не получилось подключить: ответ сервера длиннее 64 КиБ: 400 Bad Request\n");
}

}  // namespace
}  // namespace tvx::app::test
