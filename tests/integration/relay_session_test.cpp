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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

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

  // Commands pass whole, text or binary alike; the browser's answers come
  // back with their type.
  const std::string big = devtoolsCommand(4, 200000);  // several frames of the 64 KiB write buffer
  data->send(R"({"id":1,"method":"Browser.getVersion"})");
  data->sendBinary(devtoolsCommand(2));
  data->send(big);
  auto a = data->receive(), b = data->receive(), c = data->receive();
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(a->binary);
  EXPECT_EQ(a->data, R"({"id":1,"method":"Browser.getVersion"})");
  EXPECT_TRUE(b->binary);
  EXPECT_EQ(b->data, devtoolsCommand(2));
  EXPECT_FALSE(c->binary);
  EXPECT_EQ(c->data, big);

  data->close(1000);
  ASSERT_TRUE(eventually([&] { return sessions() == 0; }));
  EXPECT_TRUE(eventually([&] { return browser.openSessions() == 0; })) << "the browser side is closed too";
  EXPECT_TRUE(logged("сеанс c1 закрыт"));
}

// The browser's messages stream through a fixed space of 256 KiB, the
// relay's are judged whole: sizes on either side of that space and of its
// multiples, text and binary taking turns, each arrives as one message of
// its own type with its bytes in order, both ways.
TEST_F(SessionTest, StreamsMessagesWholeAndInOrderWhateverTheirSize) {
  FakeBrowser browser;
  auto data = tunnel(browser, "pieces");
  ASSERT_TRUE(data);
  // Around the copier's piece and the 64 KiB the peers' frames hold.
  const std::size_t space = relay::Dialer::bufferBytes, frame = 65536;
  const std::vector<std::size_t> sizes = {space - 1, space, space + 1, 100,   2 * space + 7, 101,
                                          5 * space, frame - 1, frame, frame + 1, 3 * frame + 5};
  std::vector<testserver::WsMessage> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    testserver::WsMessage m{i % 2 == 1, devtoolsCommand(static_cast<int>(i), sizes[i], std::to_string(i))};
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

// A command the guard refuses never reaches the browser: the assistant's side
// gets the DevTools error answer with the command's id and session instead,
// and the session goes on. Each refused method is logged once.
TEST_F(SessionTest, RefusedCommandsAreAnsweredAndNeverReachTheBrowser) {
  FakeBrowser browser;
  auto data = tunnel(browser, "guarded");
  ASSERT_TRUE(data);
  const std::string toFile = R"({"id":5,"method":"Page.navigate","params":{"url":"file:///etc/passwd"},"sessionId":"AB"})";
  for (int i = 0; i < 3; ++i) data->send(toFile);
  data->sendBinary(R"({"id":6,"method":"Tethering.bind","params":{"port":22}})");
  data->send("{not json");
  data->send(devtoolsCommand(7));
  for (int i = 0; i < 3; ++i) {
    auto answer = data->receive();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->binary);
    const auto a = nlohmann::json::parse(answer->data);
    EXPECT_EQ(a["id"], 5);
    EXPECT_EQ(a["sessionId"], "AB");
    EXPECT_EQ(a["error"]["code"], -32000);
  }
  auto bind = data->receive(), garbage = data->receive(), passed = data->receive();
  ASSERT_TRUE(bind && garbage && passed);
  EXPECT_EQ(nlohmann::json::parse(bind->data)["id"], 6);
  EXPECT_FALSE(nlohmann::json::parse(garbage->data).contains("id"));
  EXPECT_EQ(passed->data, devtoolsCommand(7));
  EXPECT_EQ(browser.messagesReceived(), 1u) << "only the command the guard let through";

  const auto lines = sandbox.logLines();
  const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("сеанс guarded отказ: Page.navigate: ");
  });
  EXPECT_EQ(refusals, 1) << "one line per refused method";
  EXPECT_EQ(sessions(), 1);
}

// The guard knows each session's target from the browser's own Target
// events on the way to the relay (the fake browser echoes the event it is
// sent, as the browser would send it), a long one in many pieces included;
// the events reach the relay unchanged.
TEST_F(SessionTest, TheBrowsersTargetEventsTellTheGuardWhichSessionsAreOnTheWeb) {
  FakeBrowser browser;
  auto data = tunnel(browser, "targets");
  ASSERT_TRUE(data);
  const auto attached = [](const std::string& session, const std::string& url) {
    return nlohmann::json{{"method", "Target.attachedToTarget"},
                          {"params",
                           {{"sessionId", session},
                            {"targetInfo", {{"targetId", "T" + session}, {"type", "page"}, {"url", url}}}}}}
        .dump();
  };
  const auto evaluate = [](const std::string& session) {
    return R"({"id":9,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":")" + session + R"("})";
  };
  for (const auto& [session, url] : {std::pair{"W", "https://example.com/?q=" + std::string(300 * 1024, 'q')},
                                     std::pair{"B", std::string("chrome://settings/")}}) {
    data->send(attached(session, url));
    auto event = data->receive();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->data, attached(session, url));
  }
  data->send(evaluate("W"));
  auto passed = data->receive();
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->data, evaluate("W")) << "a session on a web page";
  data->send(evaluate("B"));
  auto refused = data->receive();
  ASSERT_TRUE(refused);
  const auto answer = nlohmann::json::parse(refused->data);
  EXPECT_EQ(answer["sessionId"], "B");
  EXPECT_TRUE(answer["error"]["message"].get<std::string>().find("страница самого браузера") != std::string::npos)
      << refused->data;
  EXPECT_EQ(browser.messagesReceived(), 3u);
}

// The browser's messages stream to the relay in pieces; a refusal due while
// one is under way waits for its end, and both arrive whole.
TEST_F(SessionTest, ARefusalGoesBackBetweenTheBrowsersMessages) {
  FakeBrowser::Options slowly;
  slowly.trickleFrom = 1 << 20;  // echoed over some 160 ms
  FakeBrowser browser(slowly);
  auto data = tunnel(browser, "between");
  ASSERT_TRUE(data);
  const std::string big = devtoolsCommand(1, 2 << 20);
  // The refusal comes at different points of the echo's way back.
  for (const auto pause : {0ms, 40ms, 80ms}) {
    const auto round = pause.count();
    data->send(big);
    ASSERT_TRUE(data->flush());
    std::this_thread::sleep_for(pause);
    data->send(R"({"id":2,"method":"Tethering.bind","params":{"port":22}})");
    bool echoed = false, answered = false;
    for (int i = 0; i < 2; ++i) {
      auto m = data->receive(30s);
      ASSERT_TRUE(m) << round;
      if (m->data.size() == big.size()) {
        EXPECT_TRUE(m->data == big) << round;
        echoed = true;
      } else {
        const auto answer = nlohmann::json::parse(m->data, nullptr, false);
        EXPECT_EQ(answer.value("id", 0), 2) << round << ": " << m->data.size() << " bytes";
        EXPECT_TRUE(answer.contains("error")) << round;
        answered = true;
      }
    }
    EXPECT_TRUE(echoed && answered) << round;
  }
}

// A pause ends the sessions that are open: the browser's side at once, the
// relay's data connection with 4423 and the reason; a session that was still
// starting is refused the same way before it opens.
TEST_F(SessionTest, APauseEndsOpenSessions) {
  FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  relay::openSession(link, record, "p1");
  relay::openSession(link, record, "p2");
  auto first = relay.nextData(), second = relay.nextData();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(eventually([&] { return sessions() == 2; }));

  sandbox.process().status.paused() = true;
  const int ended = boost::asio::co_spawn(tvx::net::context(), tvx::relay::endSessions(link), boost::asio::use_future).get();
  EXPECT_EQ(ended, 2);
  for (auto* data : {&first, &second}) {
    EXPECT_TRUE((*data)->closed()) << "closed before endSessions is done";
    EXPECT_EQ((*data)->closeCode(), relay::sessionPausedCode);
    EXPECT_EQ((*data)->closeReason(), relay::sessionPausedReason);
  }
  EXPECT_TRUE(eventually([&] { return browser.openSessions() == 0; }));
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
  EXPECT_EQ(boost::asio::co_spawn(tvx::net::context(), tvx::relay::endSessions(link), boost::asio::use_future).get(), 0)
      << "a second pause finds nothing open";

  // Starting when the pause comes: its browser still being probed.
  sandbox.process().status.paused() = false;
  FakeBrowser::Options slowly;
  slowly.beforeVersionAnswer = [] { std::this_thread::sleep_for(400ms); };
  FakeBrowser slow(slowly);
  slow.writePortFile(sandbox.process().settings.profileDir);
  relay::openSession(link, record, "p3");
  auto third = relay.nextData();  // dialed while the browser is probed
  ASSERT_TRUE(third);
  sandbox.process().status.paused() = true;
  ASSERT_TRUE(third->waitClosed());
  EXPECT_EQ(third->closeCode(), relay::sessionPausedCode);
  EXPECT_EQ(slow.messagesReceived(), 0u);
  EXPECT_FALSE(logged("сеанс p3 открыт"));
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

// A command of exactly 64 MiB passes whole; one byte more is cut with 1009
// before any of it reaches the browser, and ends the tunnel.
TEST_F(SessionTest, ReadLimitIsSixtyFourMebibytes) {
  FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  relay::openSession(link, record, "big");
  auto data = relay.nextData();
  ASSERT_TRUE(data);
  data->sendBinary(devtoolsCommand(1, relay::sessionReadLimit));
  auto echoed = data->receive(60s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data.size(), relay::sessionReadLimit);
  echoed.reset();
  data->sendBinary(devtoolsCommand(2, relay::sessionReadLimit + 1));
  ASSERT_TRUE(data->waitClosed(60s));
  EXPECT_EQ(data->closeCode(), 1009);
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
  EXPECT_TRUE(eventually([&] { return browser.openSessions() == 0; }));
  EXPECT_EQ(browser.messagesReceived(), 1u) << "nothing of the one over the limit";
}

TEST_F(SessionTest, TwoOpensWithoutBrowserShareOneLaunch) {
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  relay::openSession(link, record, "p1");
  relay::openSession(link, record, "p2");
  auto first = relay.nextData(), second = relay.nextData();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(eventually([&] { return sessions() == 2; }));
  first->send(devtoolsCommand(1, 0, "one"));
  second->send(devtoolsCommand(2, 0, "two"));
  EXPECT_EQ(first->receive()->data, devtoolsCommand(1, 0, "one"));
  EXPECT_EQ(second->receive()->data, devtoolsCommand(2, 0, "two"));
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
  first->send(devtoolsCommand(1, 0, "one"));
  second->send(devtoolsCommand(2, 0, "two"));
  EXPECT_EQ(first->receive()->data, devtoolsCommand(1, 0, "one"));
  EXPECT_EQ(second->receive()->data, devtoolsCommand(2, 0, "two"));
  first->drop();
  ASSERT_TRUE(eventually([&] { return sessions() == 1; }));
  second->send(devtoolsCommand(3));
  EXPECT_EQ(second->receive()->data, devtoolsCommand(3));
  second->drop();
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
}


// A browser that answers its probe for an endpoint it does not serve.
FakeBrowser::Options answersForAnotherEndpoint() {
  FakeBrowser::Options options;
  options.versionBody = R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/gone"})";
  return options;
}

TEST_F(SessionTest, BrowserConnectionFailureIsReportedToo) {
  FakeBrowser browser(answersForAnotherEndpoint());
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
      static const char answer[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 62\r\nConnection: close\r\n\r\n"
          R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/x"})";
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
  FakeBrowser refusing(answersForAnotherEndpoint());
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
  data->send(devtoolsCommand(1));
  auto echoed = data->receive();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data, devtoolsCommand(1));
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
  after->send(devtoolsCommand(1));
  auto echoed = after->receive();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data, devtoolsCommand(1));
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
