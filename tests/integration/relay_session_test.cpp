// Session tunnels between the scripted relay and a fake DevTools browser, in
// process.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/relay/session.hpp"
#include "agent/status.hpp"
#include "tests/integration/relay_fixture.hpp"
#include "tools/testserver/fake_browser.hpp"

namespace tvx::test {
namespace {

using testserver::FakeBrowser;
using testserver::RelayServer;

class SessionTest : public ::testing::Test {
 protected:
  AgentSandbox sandbox;
  ShortTimings shortTimings;
  RelayServer relay;
  Config record{"tok-123", relay.url(), "Test Mac"};

  void SetUp() override { pausedFlag() = false; }

  int sessions() const { return readStatus().value("sessions", -1); }

  bool logged(const std::string& line) const {
    for (const auto& l : sandbox.logLines())
      if (l == line) return true;
    return false;
  }
};

TEST_F(SessionTest, CarriesMessagesBothWaysUnchanged) {
  FakeBrowser browser;
  browser.writePortFile(settings().profileDir);
  relay::openSession(record, "c1");
  auto data = relay.nextData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->request().target, "/data/c1");
  EXPECT_EQ(data->request().header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(data->request().header("X-Agent-Version"), "0.4.1/amd64");
  ASSERT_TRUE(eventually([&] { return sessions() == 1; }));
  EXPECT_NEAR(readStatus()["last_session"].get<double>(), static_cast<double>(std::time(nullptr)), 5);
  EXPECT_TRUE(logged("сеанс c1 открыт"));

  const std::string binary("\x00\x01\xff\xfe text", 9);
  data->send(R"({"id":1,"method":"Browser.getVersion"})");
  data->sendBinary(binary);
  data->send("");
  data->send(std::string(200000, 'x'));  // several frames of the 64 KiB write buffer
  auto a = data->receive(), b = data->receive(), c = data->receive(), d = data->receive();
  ASSERT_TRUE(a && b && c && d);
  EXPECT_FALSE(a->binary);
  EXPECT_EQ(a->data, R"({"id":1,"method":"Browser.getVersion"})");
  EXPECT_TRUE(b->binary);
  EXPECT_EQ(b->data, binary);
  EXPECT_FALSE(c->binary);
  EXPECT_EQ(c->data, "");
  EXPECT_EQ(d->data, std::string(200000, 'x'));

  data->close(1000);
  ASSERT_TRUE(eventually([&] { return sessions() == 0; }));
  EXPECT_TRUE(eventually([&] { return browser.openSessions() == 0; })) << "the browser side is closed too";
  EXPECT_TRUE(logged("сеанс c1 закрыт"));
}

TEST_F(SessionTest, PausedRefusesWithoutTouchingTheBrowser) {
  FakeBrowser browser;
  browser.writePortFile(settings().profileDir);
  pausedFlag() = true;
  relay::openSession(record, "c2");
  EXPECT_EQ(relay.nextData(300ms), nullptr);
  EXPECT_EQ(browser.versionRequests(), 0u);
  EXPECT_TRUE(sandbox.logLines().empty());
  pausedFlag() = false;
}

TEST_F(SessionTest, RefusedDataEndpointClosesTheBrowserConnection) {
  FakeBrowser browser;
  browser.writePortFile(settings().profileDir);
  relay.answerData(RelayServer::Answer::Status(403));
  relay::openSession(record, "c3");
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : sandbox.logLines())
      if (l.starts_with("сервер (данные): ")) return true;
    return false;
  }));
  EXPECT_EQ(browser.sessionsAccepted(), 1u);
  EXPECT_TRUE(eventually([&] { return browser.openSessions() == 0; }));
  EXPECT_FALSE(readStatus().contains("last_session"));
}

TEST_F(SessionTest, NoBrowserInstalled) {
  relay::openSession(record, "c4");
  ASSERT_TRUE(eventually([&] { return logged("сеанс c4 : на Mac не установлен Google Chrome"); }));
  EXPECT_EQ(relay.requests().size(), 0u) << "no relay connection is made";
  ASSERT_TRUE(sandbox.tools().waitForCalls("osascript", 1));
  EXPECT_NE(sandbox.tools().calls("osascript")[0].back().find("Не найден Google Chrome — установите его с google.com/chrome"),
            std::string::npos);
}

TEST_F(SessionTest, BrowserQuittingEndsTheTunnelWithoutCloseFrame) {
  FakeBrowser browser;
  browser.writePortFile(settings().profileDir);
  relay::openSession(record, "c5");
  auto data = relay.nextData();
  ASSERT_TRUE(data);
  ASSERT_TRUE(eventually([&] { return sessions() == 1; }));
  browser.quit();
  ASSERT_TRUE(data->waitClosed());
  EXPECT_EQ(data->closeCode(), 0);
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
  EXPECT_TRUE(eventually([&] { return logged("сеанс c5 закрыт"); }));
}

TEST_F(SessionTest, ReadLimitIsSixtyFourMebibytes) {
  FakeBrowser browser;
  browser.writePortFile(settings().profileDir);
  relay::openSession(record, "big");
  auto data = relay.nextData();
  ASSERT_TRUE(data);
  data->sendBinary(std::string(relay::sessionReadLimit, 'a'));
  auto echoed = data->receive(60s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data.size(), relay::sessionReadLimit);
  echoed.reset();
  data->sendBinary(std::string(relay::sessionReadLimit + 1, 'b'));
  ASSERT_TRUE(data->waitClosed(60s));
  EXPECT_EQ(data->closeCode(), 1009);
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
  EXPECT_TRUE(eventually([&] { return browser.openSessions() == 0; }));
}

TEST_F(SessionTest, TwoOpensWithoutBrowserShareOneLaunch) {
  ScopedEnv chrome("TVX_CHROME", TVX_FAKE_CHROME);
  relay::openSession(record, "p1");
  relay::openSession(record, "p2");
  auto first = relay.nextData(), second = relay.nextData();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(eventually([&] { return sessions() == 2; }));
  first->send("one");
  second->send("two");
  EXPECT_EQ(first->receive()->data, "one");
  EXPECT_EQ(second->receive()->data, "two");
  std::string starts = slurp(settings().profileDir / "fake-chrome-args");
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << "one launch";
  EXPECT_EQ(sandbox.tools().calls("osascript").size(), 1u) << "one notification";
  first->drop();
  second->drop();
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
  killFakeChrome(settings().profileDir);
}

TEST_F(SessionTest, SessionsRunSideBySide) {
  FakeBrowser browser;
  browser.writePortFile(settings().profileDir);
  relay::openSession(record, "s1");
  relay::openSession(record, "s2");
  auto first = relay.nextData(), second = relay.nextData();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(eventually([&] { return sessions() == 2; }));
  first->send("one");
  second->send("two");
  EXPECT_EQ(first->receive()->data, "one");
  EXPECT_EQ(second->receive()->data, "two");
  first->drop();
  ASSERT_TRUE(eventually([&] { return sessions() == 1; }));
  second->send("still here");
  EXPECT_EQ(second->receive()->data, "still here");
  second->drop();
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
}

}  // namespace
}  // namespace tvx::test
