// Session tunnels between the scripted relay and a fake DevTools browser, in
// process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/relay/net.hpp"
#include "agent/relay/session.hpp"
#include "agent/relay/ws.hpp"
#include "agent/status.hpp"
#include "tests/support/relay_fixture.hpp"
#include "tools/testserver/fake_browser.hpp"

namespace tvx::test {
namespace {

using testserver::FakeBrowser;
using testserver::RelayServer;

class SessionTest : public ::testing::Test {
 protected:
  AgentSandbox sandbox;
  ShortTimings shortTimings{sandbox.process().timings};
  relay::Link link{sandbox.process()};
  RelayServer relay;
  Config record{"tok-123", relay.url(), "Test Mac"};

  int sessions() const { return readStatus(sandbox).value("sessions", -1); }

  // Opens session cid with browser answering; the relay's side once the
  // tunnel counts in status.json, null when it does not come up.
  std::shared_ptr<testserver::WsPeer> tunnel(const FakeBrowser& browser, const std::string& cid) {
    browser.writePortFile(sandbox.process().settings.profileDir);
    relay::openSession(link, record, cid);
    auto data = relay.nextData();
    if (!data || !eventually([&] { return sessions() == 1; })) return nullptr;
    return data;
  }

  bool logged(const std::string& line) const {
    for (const auto& l : sandbox.logLines())
      if (l == line) return true;
    return false;
  }
};

TEST_F(SessionTest, CarriesMessagesBothWaysUnchanged) {
  FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  relay::openSession(link, record, "c1");
  auto data = relay.nextData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->request().target, "/data/c1");
  EXPECT_EQ(data->request().header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(data->request().header("X-Agent-Version"), "0.4.1/amd64");
  ASSERT_TRUE(eventually([&] { return sessions() == 1; }));
  EXPECT_NEAR(readStatus(sandbox)["last_session"].get<double>(), static_cast<double>(std::time(nullptr)), 5);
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

// The tunnel streams a message through a fixed space of 256 KiB: sizes on
// either side of that space and of its multiples, text and binary taking
// turns, each arrives as one message of its own type with its bytes in order.
TEST_F(SessionTest, StreamsMessagesWholeAndInOrderWhateverTheirSize) {
  FakeBrowser browser;
  auto data = tunnel(browser, "pieces");
  ASSERT_TRUE(data);
  // Around the copier's piece and the 64 KiB the peers' frames hold.
  const std::size_t space = relay::Dialer::bufferBytes, frame = 65536;
  const std::vector<std::size_t> sizes = {space - 1, space, space + 1, 0,     2 * space + 7, 1,
                                          5 * space, frame - 1, frame, frame + 1, 3 * frame + 5};
  std::vector<testserver::WsMessage> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    testserver::WsMessage m{i % 2 == 1, std::string(sizes[i], '\0')};
    for (std::size_t k = 0; k < m.data.size(); ++k) m.data[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    m.binary ? data->sendBinary(m.data) : data->send(m.data);
    sent.push_back(std::move(m));
  }
  for (const auto& m : sent) {
    auto echoed = data->receive();
    ASSERT_TRUE(echoed) << m.data.size();
    EXPECT_EQ(echoed->binary, m.binary) << m.data.size();
    EXPECT_EQ(echoed->data.size(), m.data.size());
    EXPECT_TRUE(echoed->data == m.data) << "bytes of the " << m.data.size() << "-byte message";
  }
}

TEST_F(SessionTest, PausedRefusesWithoutTouchingTheBrowser) {
  FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  sandbox.process().status.paused() = true;
  relay::openSession(link, record, "c2");
  EXPECT_EQ(relay.nextData(300ms), nullptr);
  EXPECT_EQ(browser.versionRequests(), 0u);
  EXPECT_TRUE(sandbox.logLines().empty());
}

TEST_F(SessionTest, RefusedDataEndpointClosesTheBrowserConnection) {
  FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  relay.answerData(RelayServer::Answer::Status(403));
  relay::openSession(link, record, "c3");
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : sandbox.logLines())
      if (l.starts_with("сервер (данные): ")) return true;
    return false;
  }));
  EXPECT_EQ(browser.sessionsAccepted(), 1u);
  EXPECT_TRUE(eventually([&] { return browser.openSessions() == 0; }));
  EXPECT_FALSE(readStatus(sandbox).contains("last_session"));
}

// A session that cannot start is closed at once with 1011 and the reason the
// log gives, so the relay need not wait for its own time limit.
TEST_F(SessionTest, NoBrowserInstalled) {
  relay::openSession(link, record, "c4");
  auto data = relay.nextData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->request().target, "/data/c4");
  EXPECT_EQ(data->request().header("Authorization"), "Bearer tok-123");
  ASSERT_TRUE(data->waitClosed());
  EXPECT_EQ(data->closeCode(), 1011);
  EXPECT_EQ(data->closeReason(), "на Mac не установлен Google Chrome");
  EXPECT_TRUE(logged("сеанс c4 : на Mac не установлен Google Chrome"));
  EXPECT_EQ(sessions(), -1) << "status.json untouched: no tunnel was counted";
  ASSERT_TRUE(sandbox.tools().waitForCalls("osascript", 1));
  EXPECT_NE(sandbox.tools().calls("osascript")[0].back().find("Не найден Google Chrome — установите его с google.com/chrome"),
            std::string::npos);
}

TEST_F(SessionTest, BrowserQuittingEndsTheTunnelWithoutCloseFrame) {
  FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  relay::openSession(link, record, "c5");
  auto data = relay.nextData();
  ASSERT_TRUE(data);
  ASSERT_TRUE(eventually([&] { return sessions() == 1; }));
  browser.quit();
  ASSERT_TRUE(data->waitClosed());
  EXPECT_EQ(data->closeCode(), 0);
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
  EXPECT_TRUE(eventually([&] { return logged("сеанс c5 закрыт"); }));
}

// Streamed in pieces, the limit still counts whole messages: one of exactly
// 64 MiB passes, and one byte more (its last frame carrying that byte, after
// the rest has gone on to the browser) is cut with 1009 and ends the tunnel.
TEST_F(SessionTest, ReadLimitIsSixtyFourMebibytes) {
  FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  relay::openSession(link, record, "big");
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
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  relay::openSession(link, record, "p1");
  relay::openSession(link, record, "p2");
  auto first = relay.nextData(), second = relay.nextData();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(eventually([&] { return sessions() == 2; }));
  first->send("one");
  second->send("two");
  EXPECT_EQ(first->receive()->data, "one");
  EXPECT_EQ(second->receive()->data, "two");
  std::string starts = slurp(sandbox.process().settings.profileDir / "fake-chrome-args");
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << "one launch";
  EXPECT_EQ(sandbox.tools().calls("osascript").size(), 1u) << "one notification";
  first->drop();
  second->drop();
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
  killFakeChrome(sandbox.process().settings.profileDir);
}

TEST_F(SessionTest, SessionsRunSideBySide) {
  FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  relay::openSession(link, record, "s1");
  relay::openSession(link, record, "s2");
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


TEST_F(SessionTest, BrowserConnectionFailureIsReportedToo) {
  FakeBrowser browser;
  fs::create_directories(sandbox.process().settings.profileDir);
  std::ofstream(sandbox.process().settings.profileDir / "DevToolsActivePort") << browser.port() << "\n/devtools/browser/gone\n";
  relay::openSession(link, record, "c6");
  auto data = relay.nextData();
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->waitClosed());
  EXPECT_EQ(data->closeCode(), 1011);
  EXPECT_TRUE(data->closeReason().starts_with("локальный Chrome: ")) << data->closeReason();
  EXPECT_TRUE(logged(data->closeReason()));
}

// A browser that answers its probe and is gone before the session connects
// to it: one HTTP answer on a loopback port, which then stops listening.
class AnswersOnce {
 public:
  AnswersOnce() {
    if (listener_.port() == 0) return;
    thread_ = std::thread([this] {
      const int c = ::accept(listener_.fd(), nullptr, nullptr);
      listener_.stop();  // gone before it answers: the next connection is refused
      if (c < 0) return;
      char buf[1024];
      (void)!::read(c, buf, sizeof buf);
      static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!::write(c, answer, sizeof answer - 1);
      ::close(c);
    });
  }
  ~AnswersOnce() {
    listener_.stop();  // wakes an accept that got nothing
    if (thread_.joinable()) thread_.join();
  }
  AnswersOnce(const AnswersOnce&) = delete;
  AnswersOnce& operator=(const AnswersOnce&) = delete;
  int port() const { return listener_.port(); }

 private:
  MuteListener listener_;
  std::thread thread_;
};

// The data connection is dialed while the session finds its browser. When
// the browser fails after its probe, and the relay's upgrade comes only after
// that, the session still ends as one that cannot start: the data
// connection closed with 1011 and the reason, which the log gives too.
TEST_F(SessionTest, BrowserFailingWhileTheDataConnectionIsDialedStillClosesItWith1011) {
  relay.decideWith([](const testserver::RecordedRequest&) {
    std::this_thread::sleep_for(300ms);  // the browser's failure comes first
    return RelayServer::Answer::Upgrade();
  });
  FakeBrowser refusing;
  AnswersOnce vanishing;
  ASSERT_NE(vanishing.port(), 0);
  const std::pair<const char*, std::string> browsers[] = {
      {"refuses the WebSocket", std::to_string(refusing.port()) + "\n/devtools/browser/gone\n"},
      {"gone after its probe", std::to_string(vanishing.port()) + "\n/devtools/browser/x\n"},
  };
  for (const auto& [what, portFile] : browsers) {
    fs::create_directories(sandbox.process().settings.profileDir);
    std::ofstream(sandbox.process().settings.profileDir / "DevToolsActivePort") << portFile;
    relay::openSession(link, record, "late");
    auto data = relay.nextData();
    ASSERT_TRUE(data) << what;
    ASSERT_TRUE(data->waitClosed()) << what;
    EXPECT_EQ(data->closeCode(), 1011) << what;
    EXPECT_TRUE(data->closeReason().starts_with("локальный Chrome: ")) << what << ": " << data->closeReason();
    EXPECT_TRUE(logged(data->closeReason())) << what;
  }
  EXPECT_EQ(sessions(), -1) << "no tunnel was counted";
}

TEST(DataUrl, PercentEncodesWhatCannotStandInAPathSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"c1", "c1"},
      {"3f2a9c1e-77b0-4c55-9d0e-2b1f5c6a7d88", "3f2a9c1e-77b0-4c55-9d0e-2b1f5c6a7d88"},
      {"AZaz09-._~!$&'()*+,;=:@", "AZaz09-._~!$&'()*+,;=:@"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"ж/\x01\x7f\"<>\\^`{|}[]", "%D0%B6%2F%01%7F%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
  };
  for (const auto& [cid, encoded] : cases)
    EXPECT_EQ(relay::dataUrl("wss://relay.example/r", cid), "wss://relay.example/r/data/" + encoded) << cid;
}

TEST_F(SessionTest, IdentifierIsEncodedInTheAddressAndShownAsIs) {
  FakeBrowser browser;
  auto data = tunnel(browser, "a b?#%é");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->request().target, "/data/a%20b%3F%23%25%C3%A9");
  EXPECT_TRUE(logged("сеанс a b?#%é открыт"));
  data->drop();
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
}

TEST_F(SessionTest, QuietButHealthyTunnelIsKept) {
  sandbox.process().timings.linkIdleTimeout = 200ms;
  FakeBrowser browser;
  auto data = tunnel(browser, "idle");
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->quietFor(1500ms)) << "nothing but pings, which are not messages";
  EXPECT_EQ(sessions(), 1);
  data->send("still here");
  auto echoed = data->receive();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data, "still here");
  data->drop();
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
}

// The relay's side stops without ending TCP: it goes silent (the agent's
// pings go unanswered), or it sends a close frame and then nothing. Either
// way the tunnel ends, browser side included.
TEST_F(SessionTest, RelaySideThatStopsWithoutEndingTcpEndsTheTunnel) {
  sandbox.process().timings.closeTimeout = 300ms;
  // Each case with the other limit far away: only its own limit can end the
  // tunnel within a few of it.
  const std::tuple<std::string, std::chrono::milliseconds, std::function<void(testserver::WsPeer&)>> cases[] = {
      {"quiet", 300ms, [](testserver::WsPeer& p) { p.freeze(); }},
      {"held", 10min, [](testserver::WsPeer& p) { p.closeAndHold(1000, "done"); }},
  };
  for (const auto& [cid, idle, stop] : cases) {
    sandbox.process().timings.linkIdleTimeout = idle;
    FakeBrowser browser;
    auto data = tunnel(browser, cid);
    ASSERT_TRUE(data) << cid;
    stop(*data);
    EXPECT_TRUE(eventually([&] { return sessions() == 0; }, 3s)) << cid;
    EXPECT_TRUE(eventually([&] { return browser.openSessions() == 0; })) << cid;
    EXPECT_TRUE(eventually([&] { return logged("сеанс " + cid + " закрыт"); })) << cid;
  }
}

TEST_F(SessionTest, SessionsAreCapped) {
  FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  std::vector<std::shared_ptr<testserver::WsPeer>> open;
  for (int i = 0; i < relay::maxSessions; ++i) relay::openSession(link, record, "cap" + std::to_string(i));
  for (int i = 0; i < relay::maxSessions; ++i) {
    open.push_back(relay.nextData());
    ASSERT_TRUE(open.back());
  }
  ASSERT_TRUE(eventually([&] { return sessions() == relay::maxSessions; }));

  const std::string why = "слишком много сеансов: не больше " + std::to_string(relay::maxSessions);
  for (std::string extra : {"extra1", "extra2"}) {
    relay::openSession(link, record, extra);
    auto refused = relay.nextData();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->request().target, "/data/" + extra);
    ASSERT_TRUE(refused->waitClosed());
    EXPECT_EQ(refused->closeCode(), 1011);
    EXPECT_EQ(refused->closeReason(), why);
  }
  const auto lines = sandbox.logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "сеанс extra1 : " + why), 1);
  EXPECT_FALSE(logged("сеанс extra2 : " + why)) << "logged once while the cap holds";

  open.front()->drop();
  ASSERT_TRUE(eventually([&] { return sessions() == relay::maxSessions - 1; }));
  relay::openSession(link, record, "after");
  auto after = relay.nextData();
  ASSERT_TRUE(after);
  after->send("in");
  auto echoed = after->receive();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data, "in");
  for (auto& p : open) p->drop();
  after->drop();
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
}

#if defined(__linux__)
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Sessions wait for a starting browser without a thread each; when the launch
// fails, every one of them is refused at once with the launch's error.
TEST_F(SessionTest, WaitingSessionsParkNoThreads) {
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  ScopedEnv mode("FAKE_CHROME_MODE", "silent");
  const int burst = relay::maxSessions + relay::maxRefusals;
  relay::openSession(link, record, "w0");
  ASSERT_TRUE(eventually([&] { return !slurp(sandbox.process().settings.profileDir / "fake-chrome.pid").empty(); }));
  const int launching = threadCount();
  for (int i = 1; i < burst; ++i) relay::openSession(link, record, "w" + std::to_string(i));
  // The extra ones are refused at once, while the others still wait.
  std::vector<std::shared_ptr<testserver::WsPeer>> refused;
  for (int i = 0; i < relay::maxRefusals; ++i) {
    refused.push_back(relay.nextData());
    ASSERT_TRUE(refused.back());
  }
  // One more at most: the thread that reaps the launched browser may start
  // after the first count. A thread per waiting session would be 39 more.
  EXPECT_LE(threadCount(), launching + 1) << "no thread for a waiting session";

  for (int i = relay::maxRefusals; i < burst; ++i) {
    refused.push_back(relay.nextData());
    ASSERT_TRUE(refused.back());
  }
  std::map<std::string, int> reasons;
  for (auto& p : refused) {
    ASSERT_TRUE(p->waitClosed());
    EXPECT_EQ(p->closeCode(), 1011);
    ++reasons[p->closeReason()];
  }
  EXPECT_EQ(reasons["Chrome не ответил за 30 секунд"], relay::maxSessions);
  EXPECT_EQ(reasons["слишком много сеансов: не больше " + std::to_string(relay::maxSessions)], relay::maxRefusals);
  std::string starts = slurp(sandbox.process().settings.profileDir / "fake-chrome-args");
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << "one launch for the whole burst";
  killFakeChrome(sandbox.process().settings.profileDir);
}
#endif

// No thread to be had for the browser launch: the session is logged and
// refused like any other that cannot start.
TEST_F(SessionTest, ThreadRefusalIsReported) {
  link.threads.replace([](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  relay::openSession(link, record, "nothread");
  auto data = relay.nextData();
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->waitClosed());
  EXPECT_EQ(data->closeCode(), 1011);
  EXPECT_TRUE(data->closeReason().starts_with("не удалось запустить поток: ")) << data->closeReason();
  EXPECT_TRUE(logged("сеанс nothread : " + data->closeReason()));
}

}  // namespace
}  // namespace tvx::test
