// The control connection against the scripted relay, in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "agent/device.hpp"
#include "agent/relay/control.hpp"
#include "agent/relay/control_message.hpp"
#include "agent/relay/net.hpp"
#include "agent/status.hpp"
#include "tests/support/relay_fixture.hpp"
#include "tools/testserver/fake_browser.hpp"

namespace tvx::test {
namespace {

using testserver::RelayServer;
using testserver::WsPeer;

// Each test runs relay::control on a thread of its own through start(), while the test body plays
// the server through the peer that relay.nextControl() hands over. What the peer sends, or how it
// leaves, makes control return, and the future then carries the verdict: unpaired or not, and an
// error if there was one.
class ControlTest : public ::testing::Test {
 protected:
  // Members are built in this order: shortTimings and link take their arguments from the sandbox,
  // and record takes its address from relay, so neither may move ahead of its source.
  AgentSandbox sandbox;
  ShortTimings shortTimings{sandbox.process().timings};
  relay::Link link{sandbox.process()};
  RelayServer relay;
  // The token here is the one the handshake test expects after "Bearer". The control thread reads
  // this record, so a test changes it only before start().
  Config record{"tok-123", relay.url(), "Test Mac"};

  // A future from std::async waits in its destructor, so a test has to bring the connection to an
  // end before it leaves, or it hangs there.
  std::future<relay::ControlEnd> start() {
    return std::async(std::launch::async, [this] { return relay::control(link, record); });
  }

  // Compares whole lines: a line that merely contains the text does not count.
  bool logged(const std::string& line) const {
    for (const auto& l : sandbox.logLines())
      if (l == line) return true;
    return false;
  }
};

TEST_F(ControlTest, HelloMakesOnlineAndByeReportsUnpairedWithoutError) {
  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().target, "/agent");
  EXPECT_EQ(peer->request().header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(peer->request().header("X-Agent-Version"), "0.4.1/amd64");
  EXPECT_FALSE(peer->request().hasHeader("User-Agent"));
  EXPECT_FALSE(peer->request().hasHeader("Sec-WebSocket-Extensions"));

  peer->send(R"({"op":"hello","paused":true})");
  // The status is written from the control thread, hence the wait. The two checks below do not
  // wait, so paused and since must be in place as soon as the state reads online.
  ASSERT_TRUE(eventually([&] { return readStatus(sandbox).value("state", "") == "online"; }));
  EXPECT_TRUE(readStatus(sandbox)["paused"].get<bool>());
  EXPECT_NEAR(readStatus(sandbox)["since"].get<double>(), static_cast<double>(std::time(nullptr)), 5);
  EXPECT_TRUE(logged("на связи с сервером"));

  peer->send(R"({"op":"bye"})");
  auto result = end.get();
  // An unpairing by message is an orderly end and carries no error, unlike the 4401 close below,
  // which sets both.
  EXPECT_TRUE(result.unpaired);
  EXPECT_FALSE(result.error.has_value());
  // Read without waiting: the offline status and the withdrawn sender must be in place before
  // control returns.
  EXPECT_EQ(readStatus(sandbox)["state"], "offline");
  EXPECT_EQ(relay::controlSend(link), nullptr);
  EXPECT_TRUE(peer->waitClosed());
  EXPECT_EQ(peer->closeCode(), 0) << "the agent cuts the connection without a close frame";
}

TEST_F(ControlTest, HelloPausedOnlyWhenBoolean) {
  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  // The values alternate so that each false follows a true and shows as a change. Without the
  // second true, the string "true" would be tested against a flag that was already false, and a
  // message that did nothing would pass.
  const std::pair<std::string, bool> cases[] = {
      {R"({"op":"hello","paused":true})", true},
      {R"({"op":"hello"})", false},
      {R"({"op":"hello","paused":true})", true},
      {R"({"op":"hello","paused":"true"})", false},
  };
  for (const auto& [message, paused] : cases) {
    peer->send(message);
    EXPECT_TRUE(eventually([&] { return sandbox.process().status.paused().load() == paused; })) << message;
  }
  peer->send(R"({"op":"bye"})");
  EXPECT_TRUE(end.get().unpaired);
}

struct CloseCase {
  int code;
  bool unpaired;
};
class ControlCloseTest : public ControlTest, public ::testing::WithParamInterface<CloseCase> {};

// The close code alone decides unpaired, but all the codes give an error that names the code, even
// the normal close 1000.
TEST_P(ControlCloseTest, CloseCodeDecidesUnpaired) {
  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  peer->close(GetParam().code, "bye now");
  auto result = end.get();
  EXPECT_EQ(result.unpaired, GetParam().unpaired);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_NE(result.error->text.find(std::to_string(GetParam().code)), std::string::npos) << result.error->text;
  EXPECT_EQ(readStatus(sandbox)["state"], "offline");
}
// 4401 lies in the range the WebSocket standard leaves to applications; 1000 and 1001 are the
// ordinary closes and keep the pairing.
INSTANTIATE_TEST_SUITE_P(Codes, ControlCloseTest,
                         ::testing::Values(CloseCase{4401, true}, CloseCase{1000, false}, CloseCase{1001, false}));

struct DialCase {
  RelayServer::Answer answer;
  bool unpaired;
};
class ControlDialTest : public ControlTest, public ::testing::WithParamInterface<DialCase> {};

TEST_P(ControlDialTest, RefusedHandshake) {
  relay.answerAgent(GetParam().answer);
  // Bounds the Silent case, where no answer ever comes and get() would otherwise wait for the
  // normal limit.
  sandbox.process().timings.handshakeTimeout = 300ms;
  auto result = start().get();
  EXPECT_EQ(result.unpaired, GetParam().unpaired);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_FALSE(result.error->text.empty());
  EXPECT_FALSE(logged("на связи с сервером"));
  // One call to control makes one attempt; trying again is left to its caller.
  EXPECT_EQ(relay.controlAttempts(), 1u);
}
// Only 401 means the token is no longer accepted. A 403, a server error, silence or a dropped
// connection must leave the pairing alone.
INSTANTIATE_TEST_SUITE_P(Answers, ControlDialTest,
                         ::testing::Values(DialCase{RelayServer::Answer::Status(401), true},
                                           DialCase{RelayServer::Answer::Status(403), false},
                                           DialCase{RelayServer::Answer::Status(500), false},
                                           DialCase{RelayServer::Answer::Silent(), false},
                                           DialCase{RelayServer::Answer::Drop(), false}));

TEST_F(ControlTest, DialFailuresWithoutRelay) {
  for (std::string bad : {std::string("http://127.0.0.1:1"), std::string("127.0.0.1:1"), std::string(""),
                          std::string("ws://127.0.0.1:1")}) {
    record.Relay = bad;
    // get() would rethrow an exception from the control thread, so this also shows that a failed
    // dial comes back as a value, even for an empty address.
    auto result = start().get();
    EXPECT_FALSE(result.unpaired) << bad;
    ASSERT_TRUE(result.error.has_value()) << bad;
    EXPECT_FALSE(result.error->text.empty()) << bad;
  }
}

// Messages that end the connection, and messages that are ignored.
TEST_F(ControlTest, BadMessagesEndTheConnection) {
  // Valid JSON that is not an object, cut-off JSON and an empty message all end the connection. A
  // bare null is the exception and is covered by the next test.
  for (std::string bad : {"[1,2]", "\"hello\"", "{\"op\":", "", "42", "true"}) {
    auto end = start();
    auto peer = relay.nextControl();
    ASSERT_TRUE(peer);
    peer->send(bad);
    auto result = end.get();
    EXPECT_FALSE(result.unpaired) << bad;
    ASSERT_TRUE(result.error.has_value()) << bad;
    EXPECT_TRUE(peer->waitClosed()) << bad;
  }
}

TEST_F(ControlTest, IgnoredMessagesKeepTheConnection) {
  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  // Unknown, missing or non-string fields are passed over, so a server that learns new operations
  // does not cut off an older agent.
  for (std::string ignored : {"null", R"({"op":"dance"})", R"({"op":7})", R"({"cid":"x"})",
                              R"({"op":"open","cid":""})", R"({"op":"open","cid":12})", R"({"op":"open"})",
                              R"({"op":"hello"} trailing words)"})
    peer->send(ignored);
  peer->sendBinary(R"({"op":"hello"})");
  ASSERT_TRUE(eventually([&] { return readStatus(sandbox).value("state", "") == "online"; }));
  EXPECT_FALSE(peer->closed());
  // Nothing signals that a session was not opened, so the check waits 200 ms for a data connection
  // and expects none.
  EXPECT_EQ(relay.nextData(200ms), nullptr) << "no session for an empty or non-string cid";
  peer->send(R"({"op":"bye"})");
  EXPECT_TRUE(end.get().unpaired);
}

TEST_F(ControlTest, PausedAndResumedNotifyInOrder) {
  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  peer->send(R"({"op":"paused"})");
  peer->send(R"({"op":"paused"})");
  // Waiting for both notifications before sending "resumed" fixes the order of the calls. The flag
  // and the status file are then read at once, so they must be updated before the notification
  // goes out.
  ASSERT_TRUE(sandbox.tools().waitForCalls("osascript", 2));
  EXPECT_TRUE(sandbox.process().status.paused());
  EXPECT_TRUE(readStatus(sandbox)["paused"].get<bool>());
  peer->send(R"({"op":"resumed"})");
  ASSERT_TRUE(sandbox.tools().waitForCalls("osascript", 3));
  EXPECT_FALSE(sandbox.process().status.paused());
  EXPECT_FALSE(readStatus(sandbox)["paused"].get<bool>());
  // A repeated pause notifies again: calls 0 and 1 are the two pauses, which puts the resume at
  // index 2.
  auto calls = sandbox.tools().calls("osascript");
  EXPECT_NE(calls[0].back().find("Ассистенту закрыт доступ к браузеру (пауза)"), std::string::npos);
  EXPECT_NE(calls[2].back().find("Ассистенту снова открыт доступ к браузеру"), std::string::npos);
  EXPECT_TRUE(logged("уведомление: Ассистенту закрыт доступ к браузеру (пауза)"));
  peer->send(R"({"op":"bye"})");
  end.get();
}

// "paused" ends the session that is open before the notice says so: the
// assistant's commands stop reaching the browser at once, and the relay hears
// why. A "paused" that follows finds nothing more to end; "resumed" brings
// nothing back.
TEST_F(ControlTest, PausedEndsOpenSessionsBeforeTheNotice) {
  testserver::FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  peer->send(R"({"op":"open","cid":"working"})");
  auto data = relay.nextData();
  ASSERT_TRUE(data);
  ASSERT_TRUE(eventually([&] { return readStatus(sandbox).value("sessions", 0) == 1; }));

  peer->send(R"({"op":"paused"})");
  ASSERT_TRUE(sandbox.tools().waitForCalls("osascript", 1));
  EXPECT_TRUE(data->closed()) << "ended before the notice";
  EXPECT_EQ(data->closeCode(), relay::sessionPausedCode);
  EXPECT_EQ(data->closeReason(), relay::sessionPausedReason);
  EXPECT_TRUE(eventually([&] { return browser.openSessions() == 0; }));
  EXPECT_TRUE(eventually([&] { return readStatus(sandbox).value("sessions", -1) == 0; }));
  EXPECT_TRUE(logged("пауза: закрыто сеансов: 1"));

  peer->send(R"({"op":"paused"})");
  peer->send(R"({"op":"resumed"})");
  ASSERT_TRUE(sandbox.tools().waitForCalls("osascript", 3));
  EXPECT_EQ(browser.sessionsAccepted(), 1u) << "nothing is reopened";
  peer->send(R"({"op":"bye"})");
  end.get();
}

TEST_F(ControlTest, ControlSendWritesCompactSortedJsonWithLineFeed) {
  EXPECT_EQ(relay::controlSend(link), nullptr);
  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  // The sender appears once the connection is up; no hello is needed for it.
  ASSERT_TRUE(eventually([&] { return relay::controlSend(link) != nullptr; }));
  // This copy is kept past the end of the connection to try a stale send at the end of the test.
  auto send = relay::controlSend(link);
  // The keys are given with paused first and arrive with op first, which shows the sorting.
  EXPECT_TRUE((*send)({{"paused", true}, {"op", "set_paused"}}).has_value());
  auto got = peer->receive();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->binary);
  EXPECT_EQ(got->data, "{\"op\":\"set_paused\",\"paused\":true}\n");
  peer->drop();
  auto result = end.get();
  EXPECT_FALSE(result.unpaired);
  EXPECT_TRUE(result.error.has_value());
  EXPECT_EQ(relay::controlSend(link), nullptr);
  EXPECT_FALSE((*send)({{"op", "set_paused"}, {"paused", false}}).has_value()) << "a stale send fails";
}

TEST_F(ControlTest, HeartbeatReportsTheBrowserOnSchedule) {
  sandbox.process().timings.heartbeat = 150ms;
  testserver::FakeBrowser browser;
  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  const auto opened = std::chrono::steady_clock::now();
  auto first = peer->receive(2s);
  ASSERT_TRUE(first);
  // The clock starts when the test gets the peer, which may be a little after the agent began its
  // 150 ms period, so the bound is 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 100ms) << "nothing before the first tick";
  EXPECT_EQ(first->data, "{\"chrome\":false,\"op\":\"status\"}\n");
  browser.writePortFile(sandbox.process().settings.profileDir);
  std::string later;
  // A probe already under way when the port file is written may still report false, so up to five
  // reports are read until one says true.
  for (int i = 0; i < 5 && later.find("true") == std::string::npos; ++i)
    if (auto m = peer->receive(2s)) later = m->data;
  EXPECT_EQ(later, "{\"chrome\":true,\"op\":\"status\"}\n");
  peer->send(R"({"op":"bye"})");
  end.get();
  // 400 ms covers more than two periods of 150 ms, so a heartbeat still running would be heard.
  EXPECT_TRUE(peer->quietFor(400ms)) << "the heartbeat ends with the connection";
}

// A browser port that takes connections but never answers: every probe runs
// into its time limit, far longer than the heartbeat period.
TEST_F(ControlTest, SlowProbesDoNotPileUpTicks) {
  // Eight ticks of 50 ms fall within one probe of 400 ms. They must be merged or skipped, not each
  // start a probe.
  sandbox.process().timings.heartbeat = 50ms;
  sandbox.process().timings.chromeProbeTimeout = 400ms;
  MuteListener listener;
  ASSERT_NE(listener.port(), 0);
  fs::create_directories(sandbox.process().settings.profileDir);
  std::ofstream(sandbox.process().settings.profileDir / "DevToolsActivePort") << listener.port() << "\n/devtools/browser/x\n";

  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (int i = 0; i < 3; ++i) {
    auto m = peer->receive(3s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "{\"chrome\":false,\"op\":\"status\"}\n");
    at.push_back(std::chrono::steady_clock::now());
  }
  // Probes running side by side would report about 50 ms apart. One at a time they are about 400
  // ms apart, and 350 allows for uneven delivery.
  for (int i = 0; i + 1 < 3; ++i) EXPECT_GE(at[i + 1] - at[i], 350ms) << "a tick queued behind a slow probe";
  peer->send(R"({"op":"bye"})");
  end.get();
}

TEST_F(ControlTest, NothingIsSentBeforeTheFirstTick) {
  // With the first tick an hour away, anything the peer hears must be an answer to the hello, and
  // there is none.
  sandbox.process().timings.heartbeat = std::chrono::hours(1);
  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  peer->send(R"({"op":"hello"})");
  EXPECT_TRUE(peer->quietFor(300ms));
  peer->send(R"({"op":"bye"})");
  end.get();
}


// A relay that stops answering without closing: the pings go unanswered and
// the connection ends through its usual end sequence.
TEST_F(ControlTest, SilentRelayIsNoticed) {
  sandbox.process().timings.linkIdleTimeout = 400ms;
  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  peer->send(R"({"op":"hello"})");
  ASSERT_TRUE(eventually([&] { return readStatus(sandbox).value("state", "") == "online"; }));
  // Frozen only after the agent is online, so the limit that fires is the idle one and not the
  // handshake's.
  peer->freeze();
  // Waiting with a bound before get() turns a missed silence into a failed check instead of a
  // hang.
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready) << "the silence was never noticed";
  auto result = end.get();
  EXPECT_FALSE(result.unpaired);
  ASSERT_TRUE(result.error.has_value());
  // The text gives the configured limit, so it follows the 400 ms set above.
  EXPECT_EQ(result.error->text, "сервер не отвечает дольше 400 мс");
  EXPECT_EQ(readStatus(sandbox)["state"], "offline");
  EXPECT_EQ(relay::controlSend(link), nullptr);
}

// Pings are answered by a live relay, so a quiet link stays up however long
// it is quiet, and the pings never show up as messages.
TEST_F(ControlTest, QuietButHealthyLinkIsKept) {
  sandbox.process().timings.linkIdleTimeout = 200ms;
  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  // 1500 ms is more than seven idle limits of 200 ms, so the link can survive only if the answers
  // to pings count as activity.
  EXPECT_TRUE(peer->quietFor(1500ms)) << "pings are not messages";
  // The get() in the message runs only when the check fails, that is, when the result is there; on
  // a live connection it would block.
  EXPECT_EQ(end.wait_for(0ms), std::future_status::timeout) << end.get().error->text;
  EXPECT_FALSE(peer->closed());
  peer->send(R"({"op":"hello"})");
  ASSERT_TRUE(eventually([&] { return readStatus(sandbox).value("state", "") == "online"; }));
  peer->send(R"({"op":"bye"})");
  EXPECT_TRUE(end.get().unpaired);
}

// A close frame and then no end of TCP: the read loop still ends, within a
// few close limits, with the frame's code. The idle limit is far away, so
// only the close limit can end it in time.
TEST_P(ControlCloseTest, CloseWithoutTcpEndStillEnds) {
  sandbox.process().timings.closeTimeout = 300ms;
  sandbox.process().timings.linkIdleTimeout = 10min;
  auto end = start();
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  peer->closeAndHold(GetParam().code, "held");
  // Three seconds is ten close limits of 300 ms, and far below the idle limit of ten minutes.
  ASSERT_EQ(end.wait_for(3s), std::future_status::ready) << "the close did not end within its limit";
  auto result = end.get();
  EXPECT_EQ(result.unpaired, GetParam().unpaired);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text, "websocket: close " + std::to_string(GetParam().code) + " held");
  EXPECT_EQ(readStatus(sandbox)["state"], "offline");
}

// Messages that must not cost the agent memory or time: refused before they
// are built, and the connection ends (1009 for the oversized one).
TEST_F(ControlTest, OversizedAndDeepMessagesEndTheConnection) {
  struct Case {
    std::string message;
    std::vector<int> closeCodes;  // what the relay may hear; 0: a cut without a close frame
    std::string error;
  };
  // The second message is nine bytes over the limit: seven before the filler and two after. The
  // third is short enough to pass the size check but nests 1000 arrays in an object, so the depth
  // limit of 32 refuses it, with no close frame.
  const Case cases[] = {
      // The agent's 1009 goes out at once, but the relay, still writing, may
      // meet the cut connection before it reads the frame.
      {std::string(16 << 20, '['), {1009, 0}, ""},
      {R"({"op":")" + std::string(relay::controlMessageLimit, 's') + "\"}", {1009}, ""},
      {"{\"a\":" + std::string(1000, '['), {0}, "сообщение сервера: вложенность JSON глубже 32"},
  };
  for (const auto& c : cases) {
    auto end = start();
    auto peer = relay.nextControl();
    ASSERT_TRUE(peer);
    peer->send(c.message);
    auto result = end.get();
    EXPECT_FALSE(result.unpaired);
    ASSERT_TRUE(result.error.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(result.error->text, c.error);
    }
    // The error must not quote the message, which can be megabytes long. The size counts bytes,
    // and a Cyrillic letter takes two in UTF-8.
    EXPECT_LE(result.error->text.size(), 200u);
    ASSERT_TRUE(peer->waitClosed());
    EXPECT_THAT(c.closeCodes, ::testing::Contains(peer->closeCode())) << c.message.substr(0, 20);
  }
}

// The system refuses a thread (a thread limit): the connection that needed one
// ends through its end sequence, so no second connection is left behind.
TEST_F(ControlTest, ThreadRefusalEndsTheConnectionCleanly) {
  // While it lives, each thread asked of link.threads fails with the error std::thread gives at a
  // system limit. The destructor puts the normal behaviour back, also when an ASSERT leaves the
  // test early.
  struct RefuseThreads {
    relay::Link& link;
    explicit RefuseThreads(relay::Link& l) : link(l) {
      link.threads.replace([](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
    }
    ~RefuseThreads() { link.threads.replace(nullptr); }
  };
  // Two places need a thread: the notification for a pause and the heartbeat's first tick. The
  // hour-long period keeps the heartbeat out of the first round.
  for (bool fromHeartbeat : {false, true}) {
    sandbox.process().timings.heartbeat = fromHeartbeat ? 50ms : std::chrono::hours(1);
    std::optional<RefuseThreads> refuse(std::in_place, link);
    // start() uses std::async and not link.threads, so the refusal does not touch the control call
    // itself.
    auto end = start();
    auto peer = relay.nextControl();
    ASSERT_TRUE(peer);
    peer->send(R"({"op":"hello"})");
    if (!fromHeartbeat) peer->send(R"({"op":"paused"})");  // the notification needs a thread
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    auto result = end.get();
    ASSERT_TRUE(result.error.has_value());
    // Only the prefix is compared, because the rest is the system's own wording.
    EXPECT_TRUE(result.error->text.starts_with("сбой агента: ")) << result.error->text;
    EXPECT_EQ(readStatus(sandbox)["state"], "offline");
    EXPECT_EQ(relay::controlSend(link), nullptr);
    EXPECT_TRUE(peer->waitClosed()) << "the old connection is cut";

    // Lifted before the second connection, whose heartbeat in the second round would otherwise be
    // refused as well.
    refuse.reset();
    auto again = start();
    auto second = relay.nextControl();
    ASSERT_TRUE(second);
    EXPECT_TRUE(eventually([&] { return relay.openConnections() == 1; })) << "one control connection";
    second->send(R"({"op":"bye"})");
    EXPECT_TRUE(again.get().unpaired);
  }
}


// After a network change the relay link checks its control connection at once
// instead of waiting for the idle limit, which is far away in these tests.
class RecheckTest : public ControlTest {
 protected:
  RecheckTest() {
    Timings& t = sandbox.process().timings;
    t.linkIdleTimeout = 10min;
    t.networkSettle = 50ms;
    t.recheckDeadline = 300ms;
  }

  // The relay's side of the connection that end runs, greeted: the agent online.
  std::shared_ptr<WsPeer> online() {
    auto peer = relay.nextControl();
    if (!peer) return nullptr;
    peer->send(R"({"op":"hello"})");
    if (!eventually([&] { return readStatus(sandbox).value("state", "") == "online"; })) return nullptr;
    return peer;
  }
};

// A live relay answers the check's ping: the connection stays, and a burst of
// changes is one check, one ping on the wire.
TEST_F(RecheckTest, LiveConnectionSurvivesABurstOfChanges) {
  auto end = start();
  auto peer = online();
  ASSERT_TRUE(peer);
  for (int i = 0; i < 20; ++i) link.recheck.changed();
  EXPECT_TRUE(eventually([&] { return peer->pings() == 1; })) << peer->pings();
  EXPECT_EQ(end.wait_for(800ms), std::future_status::timeout) << end.get().error->text;
  EXPECT_EQ(peer->pings(), 1u) << "one check for the burst";
  EXPECT_EQ(link.recheck.checks(), 1u);
  EXPECT_FALSE(link.recheck.wait(0ms)) << "a connection that passed its check calls for no dial";
  EXPECT_TRUE(peer->quietFor(100ms)) << "the ping is no message";

  // A later change is a check of its own.
  link.recheck.changed();
  EXPECT_TRUE(eventually([&] { return peer->pings() == 2; })) << peer->pings();
  EXPECT_EQ(end.wait_for(500ms), std::future_status::timeout);
  peer->send(R"({"op":"bye"})");
  EXPECT_TRUE(end.get().unpaired);
}

// A relay that no longer answers (its packets vanish with the old network):
// the connection ends within the check's deadline, not the idle limit, and
// the run loop's wait is cut short so that it dials again at once.
TEST_F(RecheckTest, DeadConnectionEndsAndCallsForADialAtOnce) {
  auto end = start();
  auto peer = online();
  ASSERT_TRUE(peer);
  peer->freeze();
  const auto changedAt = std::chrono::steady_clock::now();
  link.recheck.changed();
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready) << "the dead connection was kept";
  EXPECT_LT(std::chrono::steady_clock::now() - changedAt, 2s);
  auto result = end.get();
  EXPECT_FALSE(result.unpaired);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text, "сеть изменилась: сервер не ответил на проверку связи за 300 мс");
  EXPECT_EQ(readStatus(sandbox)["state"], "offline");
  EXPECT_EQ(relay::controlSend(link), nullptr);
  const auto waitFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(link.recheck.wait(10s)) << "the wait after a failed check is skipped";
  EXPECT_LT(std::chrono::steady_clock::now() - waitFrom, 1s);

  // The next connection is checked on its own.
  auto again = start();
  auto second = relay.nextControl();
  ASSERT_TRUE(second);
  link.recheck.changed();
  EXPECT_TRUE(eventually([&] { return second->pings() == 1; }));
  EXPECT_EQ(again.wait_for(600ms), std::future_status::timeout);
  second->send(R"({"op":"bye"})");
  EXPECT_TRUE(again.get().unpaired);
}

// A dial under way at a change (its SYN or handshake lost with the old
// network) gets the check's deadline to finish instead of the handshake's.
TEST_F(RecheckTest, HangingDialIsGivenUpAtTheDeadline) {
  sandbox.process().timings.handshakeTimeout = 20s;
  relay.answerAgent(RelayServer::Answer::Silent());
  auto end = start();
  ASSERT_TRUE(relay.waitControlAttempts(1));
  const auto changedAt = std::chrono::steady_clock::now();
  link.recheck.changed();
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready) << "the dial ran on to its own limit";
  EXPECT_LT(std::chrono::steady_clock::now() - changedAt, 2s);
  auto result = end.get();
  EXPECT_FALSE(result.unpaired);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text, "сеть изменилась: подключение не завершилось за 300 мс");
  EXPECT_TRUE(link.recheck.wait(0ms)) << "a dial that failed after a change is followed at once";
}

// A dial that finishes within the deadline is kept, and the change seen
// while it was under way calls for no second dial.
TEST_F(RecheckTest, DialDoneWithinTheDeadlineIsKept) {
  sandbox.process().timings.recheckDeadline = 5s;
  std::atomic<bool> asked{false};
  relay.decideWith([&](const testserver::RecordedRequest&) {
    asked = true;
    std::this_thread::sleep_for(400ms);  // the upgrade's answer, slow but within the deadline
    return RelayServer::Answer::Upgrade();
  });
  auto end = start();
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  link.recheck.changed();
  auto peer = online();
  ASSERT_TRUE(peer);
  EXPECT_EQ(link.recheck.checks(), 1u) << "the change came while the dial was under way";
  EXPECT_EQ(end.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(link.recheck.wait(0ms)) << "the connection was made after the change";
  peer->send(R"({"op":"bye"})");
  EXPECT_TRUE(end.get().unpaired);
}

}  // namespace
}  // namespace tvx::test
