// The local service in process, with the real agent program paired to it and
// a stand-in DevTools browser: the pairing API's answers, the relay's checks,
// sessions bridged from an assistant connection, and the ways they end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/sys/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sandbox.hpp"
#include "tools/devservice/registry.hpp"
#include "tools/devservice/relay_hub.hpp"
#include "tools/devservice/service.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/fake_browser.hpp"
#include "tools/testserver/ws_peer.hpp"

namespace tvx::devservice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test::TempDir;
using testserver::ChildProcess;
using testserver::FakeBrowser;
using testserver::WsPeer;

using test::eventually;

// Makes one HTTP exchange for the tests. A failed exchange comes back as a default HttpResponse,
// so callers compare the status directly and a lost connection shows up as a wrong status.
HttpResponse request(const std::string& method, const std::string& url, std::vector<std::string> headers = {},
                     std::string body = "") {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  r.headers.push_back("Expect:");
  r.body = std::move(body);
  r.timeout = 10s;
  r.direct = true;
  auto res = httpExchange(r);
  return res ? *res : HttpResponse{};
}

std::string httpOf(const std::string& wsUrl) { return "http" + wsUrl.substr(2); }

// The false argument makes json::parse return a discarded value instead of throwing. A body that
// is not JSON, not an object, or has no string "error" therefore gives "".
std::string errorOf(const HttpResponse& r) {
  const json j = json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

// Counts this process's descriptors through Linux's /proc. The one that the iteration itself opens
// is included every time, so two counts can still be compared.
int openFiles() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ServiceTest : public ::testing::Test {
 protected:
  // Two seconds instead of the default 60 keep the open timeout test short, yet leave time for
  // sessions that do open.
  static ServiceOptions options() {
    ServiceOptions o;
    o.openTimeout = 2s;
    return o;
  }

  TempDir dir;
  fs::path home = dir.path() / "support";
  DevService service{options()};
  FakeBrowser browser;
  std::unique_ptr<ChildProcess> agent;

  ChildProcess::EnvChanges agentEnv() const {
    return {{"TVX_HOME", home.string()},   {"TVX_API", service.webBase()}, {"TVX_NODIALOG", "1"},
            {"TVX_NO_UPDATE", "1"},         {"TVX_PARENT", std::nullopt},   {"TVX_CHROME", "/nonexistent/chrome"},
            {"TVX_CHROME_ARGS", std::nullopt}};
  }

  test::ProgramRun pair(const std::string& code) {
    return test::runProgram({TVX_AGENT_BINARY, "pair", code, "--no-launchd"}, agentEnv());
  }

  std::string token() const { return json::parse(test::slurp(home / "device.json"))["token"]; }
  // Call this only while the device is paired and device.json exists: the lookup's result is
  // dereferenced without a check.
  std::string deviceId() { return service.registry().deviceByToken(token())->id; }

  // Pairs the support folder and runs the agent until the relay sees it.
  void startAgent() {
    // An existing record is reused. After an unpairing the agent has deleted it, so a second call
    // in the same test pairs a new device.
    if (!fs::exists(home / "device.json")) {
      ASSERT_EQ(pair(service.registry().issueCode()).status, 0);
    }
    fs::create_directories(home / "Chrome");
    browser.writePortFile(home / "Chrome");
    agent = std::make_unique<ChildProcess>(std::vector<std::string>{TVX_AGENT_BINARY, "run"}, agentEnv(),
                                           dir.path() / "agent.log");
    // Waits for exactly one control connection, so no scripted agent may be connected at the same
    // time.
    ASSERT_TRUE(eventually([&] { return service.hub().state().agents.size() == 1; })) << agent->output();
  }

  // The agent writes this file on its own schedule, so it may be absent or incomplete when read.
  // Such a read gives an empty object, and tests that poll simply try again.
  json status() const {
    try {
      return json::parse(test::slurp(home / "status.json"));
    } catch (...) {
      return json::object();
    }
  }
  // -1 stands for "not known", so a missing or unreadable status file is not taken for zero
  // sessions by sessionsGone().
  int agentSessions() const { return status().value("sessions", -1); }
  // True only when the hub, the agent's status file and the browser all report no session. They
  // learn of an end at different moments, so tests poll this with eventually().
  bool sessionsGone() {
    const HubState st = service.hub().state();
    return st.sessionsOpen == 0 && st.sessionsPending == 0 && agentSessions() == 0 && browser.openSessions() == 0;
  }

  // The assistant's connection is accepted before the agent has opened its side. The wait
  // therefore goes on until the hub counts a bridged session and the agent reports one too. As the
  // function returns a value it can only use EXPECT, so callers check the pointer themselves.
  std::shared_ptr<WsPeer> openSession() {
    auto assistant = WsPeer::connect(service.assistantUrl());
    EXPECT_TRUE(assistant);
    EXPECT_TRUE(eventually([&] { return service.hub().state().sessionsOpen >= 1 && agentSessions() >= 1; }))
        << (agent ? agent->output() : "");
    return assistant;
  }

  // A scripted agent: a control connection with a token of a fresh device.
  std::pair<std::shared_ptr<WsPeer>, Paired> fakeAgent(const std::string& name = "fake") {
    // The greeting is left unread on the returned connection. A caller has to receive it before it
    // can expect any other message.
    auto paired = service.registry().redeem(service.registry().issueCode(), name);
    EXPECT_TRUE(paired);
    auto control = WsPeer::connect(service.relayUrl() + "/agent", {{"Authorization", "Bearer " + paired->token}});
    EXPECT_TRUE(control);
    return {control, *paired};
  }
};

TEST_F(ServiceTest, PairingApiRefusesMalformedRequestsWithAReason) {
  const std::string url = service.webBase() + "/api/mac/pair";
  const std::vector<std::string> good = {"Content-Type: application/json", "X-TVX: 1"};
  struct Case {
    const char* what;
    std::string method;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  // Each bad row departs from a correct request in one respect and is refused before its code
  // matters. The last row is well formed, so it reaches the registry and gets 403 for the unknown
  // code.
  const std::vector<Case> cases = {
      {"GET", "GET", good, "", 405},
      {"no X-TVX", "POST", {"Content-Type: application/json"}, R"({"code":"ABCDEFGH"})", 400},
      {"not JSON content", "POST", {"Content-Type: text/plain", "X-TVX: 1"}, R"({"code":"ABCDEFGH"})", 400},
      {"not JSON", "POST", good, "code=ABCDEFGH", 400},
      {"JSON array", "POST", good, R"(["ABCDEFGH"])", 400},
      {"no code", "POST", good, R"({"name":"Mac"})", 400},
      {"numeric code", "POST", good, R"({"code":12345678,"name":"Mac"})", 400},
      {"empty code", "POST", good, R"({"code":"","name":"Mac"})", 400},
      {"numeric name", "POST", good, R"({"code":"ABCDEFGH","name":7})", 400},
      {"unknown code", "POST", good, R"({"code":"ABCDEFGH","name":"Mac"})", 403},
  };
  for (const Case& c : cases) {
    const HttpResponse r = request(c.method, url, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_FALSE(errorOf(r).empty()) << c.what << ": " << r.body;
  }
  EXPECT_EQ(errorOf(request("POST", url, good, R"({"code":"ABCDEFGH","name":"Mac"})")), kWrongCode);
  // A body far too large ends that connection; the service goes on answering.
  request("POST", url, good, std::string(3 << 20, '{'));
  // The name is optional: without it the request still gets as far as the code check and receives
  // 403, not 400.
  EXPECT_EQ(request("POST", url, good, R"({"code":"ABCDEFGH"})").status, 403);
  EXPECT_EQ(request("GET", service.webBase() + "/nothing").status, 404);
}

TEST_F(ServiceTest, ManyRequestsDoNotPileUpThreads) {
  // Linux lists one entry per thread here. The service runs inside the test process, so its
  // threads are counted.
  auto threads = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // A first request before counting lets threads that start on first use become part of the
  // baseline.
  request("GET", service.webBase());
  const int before = threads();
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(request("POST", service.webBase() + "/api/mac/pair", {"Content-Type: application/json", "X-TVX: 1"},
                      R"({"code":"ABCDEFGH","name":")" + std::string(10000, 'n') + "\"}").status, 403);
  request("GET", service.webBase());
  // A margin of two allows for threads that come and go. One leftover thread per request would add
  // about 300.
  EXPECT_LE(threads(), before + 2);
}

TEST(DevServiceUpdates, TheUpdateServersFilesComeFromTheFolder) {
  TempDir files;
  std::ofstream(files.path() / "VERSION") << "0.4.0\n";
  std::ofstream(files.path() / "TavrixBrowser.zip.sha256") << "abc123  TavrixBrowser.zip\n";
  std::ofstream(files.path() / "TavrixBrowser.zip") << std::string(100000, 'z');
  ServiceOptions o;
  o.updates = files.path();
  DevService service(o);
  ASSERT_TRUE(service.updateBase().ends_with("/app/mac"));
  EXPECT_EQ(request("GET", service.updateBase() + "/VERSION").body, "0.4.0\n");
  EXPECT_EQ(request("GET", service.updateBase() + "/TavrixBrowser.zip.sha256").body, "abc123  TavrixBrowser.zip\n");
  EXPECT_EQ(request("GET", service.updateBase() + "/TavrixBrowser.zip").body.size(), 100000u);
  // Whether the client sends the dots as they are or shortens the path to /app/VERSION, it does
  // not name a file under /app/mac, so the answer is 404.
  EXPECT_EQ(request("GET", service.updateBase() + "/../VERSION").status, 404);
  EXPECT_TRUE(DevService().updateBase().empty()) << "no folder, no update server";

  // The agent asks it and finds nothing newer than itself.
  TempDir home;
  const test::ProgramRun check = test::runProgram(
      {TVX_AGENT_BINARY, "selfupdate"},
      {{"TVX_HOME", home.path().string()}, {"TVX_UPDATE_BASE", service.updateBase()}, {"TVX_NO_UPDATE", std::nullopt}});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // The agent's line says "updated: false, error: <nil>": the check itself succeeded and nothing
  // was replaced.
  EXPECT_NE(check.out.find("обновлено: false ошибка: <nil>"), std::string::npos) << check.out;
}

TEST_F(ServiceTest, TheAgentPairsOnceWithACodeAndHearsWhyNotTheSecondTime) {
  const std::string code = service.registry().issueCode();
  const test::ProgramRun first = pair(code);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const json record = json::parse(test::slurp(home / "device.json"));
  EXPECT_EQ(record["relay"], service.relayUrl());
  ASSERT_TRUE(service.registry().deviceByToken(record["token"].get<std::string>()));

  const test::ProgramRun again = pair(code);
  EXPECT_EQ(again.status, 1);
  // The agent's message is "Could not connect: " followed by the registry's own text, so the
  // reason has travelled unchanged through the pairing API to the user.
  EXPECT_NE(again.out.find("Не получилось подключить: " + std::string(kUsedCode)), std::string::npos) << again.out;
  EXPECT_EQ(json::parse(test::slurp(home / "device.json")), record) << "a refused pairing leaves the record";
}

TEST_F(ServiceTest, RelayRefusesUnknownTokensUnknownSessionsAndUnknownPaths) {
  const std::string relay = httpOf(service.relayUrl());
  // Plain GETs are used for the refusals because they show the status and the body. A refused
  // WsPeer::connect only gives back nothing.
  const HttpResponse agentRefused = request("GET", relay + "/agent", {"Authorization: Bearer not-a-token"});
  EXPECT_EQ(agentRefused.status, 401);
  EXPECT_FALSE(errorOf(agentRefused).empty());
  EXPECT_EQ(request("GET", relay + "/agent").status, 401);
  EXPECT_EQ(request("GET", relay + "/data/nope").status, 404);
  EXPECT_EQ(request("GET", relay + "/elsewhere").status, 404);
  // The path is known here, unlike the 404 cases above; what is missing is an agent to serve it.
  EXPECT_EQ(request("GET", relay + "/assistant").status, 503) << "no agent online";
  EXPECT_FALSE(WsPeer::connect(service.assistantUrl()));

  // DevTools clients that are given an HTTP address look here for the WebSocket to use, so it has
  // to name the assistant endpoint.
  const HttpResponse version = request("GET", relay + "/json/version");
  ASSERT_EQ(version.status, 200);
  EXPECT_EQ(json::parse(version.body)["webSocketDebuggerUrl"], service.assistantUrl());
}

TEST_F(ServiceTest, AnAgentWithAnUnknownTokenIsToldItIsUnpaired) {
  fs::create_directories(home);
  // A handwritten record with a token that the registry never issued. The relay refuses it, and
  // the agent takes that as being unpaired: it deletes the record and exits with 0 instead of
  // retrying.
  std::ofstream(home / "device.json") << json{{"token", "revoked"}, {"relay", service.relayUrl()}, {"name", "x"}};
  ChildProcess run({TVX_AGENT_BINARY, "run"}, agentEnv(), dir.path() / "agent.log");
  ASSERT_EQ(run.wait(20s), 0) << run.output();
  EXPECT_FALSE(fs::exists(home / "device.json"));
  EXPECT_EQ(status()["state"], "unpaired");
}

TEST_F(ServiceTest, UnpairingReachesTheAgentByByeOrByCloseCode) {
  for (const bool closeFrame : {false, true}) {
    SCOPED_TRACE(closeFrame ? "close 4401" : "bye");
    startAgent();
    // The token is read before the unpairing because the agent deletes device.json on its way out.
    // It is needed afterwards to show that the relay now refuses it.
    const std::string tok = token();
    ASSERT_TRUE(service.hub().unpair(deviceId(), closeFrame));
    ASSERT_EQ(agent->wait(20s), 0) << agent->output();
    EXPECT_FALSE(fs::exists(home / "device.json"));
    EXPECT_EQ(status()["state"], "unpaired");
    EXPECT_EQ(request("GET", httpOf(service.relayUrl()) + "/agent", {"Authorization: Bearer " + tok}).status, 401);
    // The control connection must go as well. The next round's startAgent() waits for exactly one
    // agent, and a leftover would disturb that count.
    EXPECT_TRUE(eventually([&] { return service.hub().state().agents.empty(); }));
  }
}

TEST_F(ServiceTest, ASessionCarriesEveryMessageUnchangedBothWays) {
  startAgent();
  auto assistant = openSession();
  ASSERT_TRUE(assistant);
  const std::string text = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"'тест'"}})";
  assistant->send(text);
  auto echoed = assistant->receive();
  ASSERT_TRUE(echoed);
  EXPECT_FALSE(echoed->binary);
  EXPECT_EQ(echoed->data, text);

  const std::string binary = R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"'binary'"}})";
  assistant->sendBinary(binary);
  echoed = assistant->receive();
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->binary);
  EXPECT_EQ(echoed->data, binary);

  const std::string big = R"({"id":3,"method":"Runtime.evaluate","params":{"expression":")" +
                          std::string(5 << 20, 'b') + R"("}})";
  assistant->send(big);
  echoed = assistant->receive(30s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data.size(), big.size());
  EXPECT_EQ(echoed->data, big);

  EXPECT_EQ(browser.sessionsAccepted(), 1u);
  EXPECT_EQ(service.hub().state().sessionsTotal, 1u);
}

TEST_F(ServiceTest, AnAssistantLeavingEndsTheTunnelOnBothSides) {
  startAgent();
  for (const bool closeFrame : {true, false}) {
    SCOPED_TRACE(closeFrame ? "close frame" : "connection cut");
    auto assistant = openSession();
    ASSERT_TRUE(assistant);
    // Once with a close frame and once by cutting the connection without one. The same agent
    // serves both rounds, so the first must leave it fit for the second.
    closeFrame ? assistant->close(1000) : assistant->drop();
    EXPECT_TRUE(eventually([&] { return sessionsGone(); })) << agent->output();
  }
  EXPECT_EQ(agent->output().find("закрыт") != std::string::npos, true);
  // Waiting for 0 ms only asks whether the process has ended; an empty result means that it is
  // still running.
  EXPECT_FALSE(agent->wait(0ms)) << "the agent keeps running";
}

TEST_F(ServiceTest, TheBrowserQuittingEndsTheAssistantsConnection) {
  startAgent();
  auto assistant = openSession();
  ASSERT_TRUE(assistant);
  browser.quit();
  ASSERT_TRUE(assistant->waitClosed());
  // 1001 is the standard code for an endpoint going away. The browser's end reaches the assistant
  // through the agent and the relay.
  EXPECT_EQ(assistant->closeCode(), 1001);
  EXPECT_TRUE(eventually([&] { return sessionsGone(); }));
}

// No browser can be started: the agent closes the session's data connection
// with 1011 and the reason, and the assistant hears both at once instead of
// the relay's own time limit.
TEST_F(ServiceTest, ASessionThatCannotStartTellsTheAssistantWhy) {
  startAgent();
  // This has to follow startAgent(), which writes the port file. With the browser gone and the
  // file removed, the agent must start Chrome itself, and that fails because TVX_CHROME names no
  // real program.
  browser.quit();
  fs::remove(home / "Chrome" / "DevToolsActivePort");
  auto assistant = WsPeer::connect(service.assistantUrl());
  // Connecting still succeeds, because the relay accepts the assistant before it hears from the
  // agent. The failure can therefore only arrive as a close frame.
  ASSERT_TRUE(assistant);
  ASSERT_TRUE(assistant->waitClosed());
  EXPECT_EQ(assistant->closeCode(), 1011);
  // The relay's open timeout also closes with 1011, so the text is what tells the two apart. It
  // begins with "could not start Chrome: ", and the agent's log must contain the same reason.
  EXPECT_TRUE(assistant->closeReason().starts_with("не удалось запустить Chrome: ")) << assistant->closeReason();
  EXPECT_TRUE(agent->waitForOutput(assistant->closeReason()));
  EXPECT_TRUE(eventually([&] { return sessionsGone(); }));
}

TEST_F(ServiceTest, PausedDevicesRefuseAssistantsAndTheAgentIsTold) {
  startAgent();
  ASSERT_TRUE(service.hub().setPaused(deviceId(), true));
  // The agent logs that the assistant's access to the browser is closed, and further down that it
  // is open again. Waiting for these lines shows that the message arrived, not just that the
  // registry changed.
  ASSERT_TRUE(agent->waitForOutput("Ассистенту закрыт доступ к браузеру (пауза)"));
  EXPECT_TRUE(eventually([&] { return status().value("paused", false); }));
  const HttpResponse refused = request("GET", httpOf(service.relayUrl()) + "/assistant");
  // 423 sets a paused device apart from the 503 given when no agent is online.
  EXPECT_EQ(refused.status, 423);
  EXPECT_FALSE(errorOf(refused).empty());
  EXPECT_FALSE(WsPeer::connect(service.assistantUrl()));

  ASSERT_TRUE(service.hub().setPaused(deviceId(), false));
  ASSERT_TRUE(agent->waitForOutput("Ассистенту снова открыт доступ к браузеру"));
  EXPECT_TRUE(openSession());
}

TEST_F(ServiceTest, TheAgentsPauseRequestIsAnsweredAndRemembered) {
  auto [control, paired] = fakeAgent();
  ASSERT_TRUE(control);
  auto hello = control->receive();
  ASSERT_TRUE(hello);
  // The whole object is compared, so an added field in the greeting would fail here.
  EXPECT_EQ(json::parse(hello->data), (json{{"op", "hello"}, {"paused", false}}));
  // Here the agent asks for the pause, not the service. The relay confirms it with "paused" and
  // stores it in the registry, from which later greetings take it.
  control->send(R"({"op":"set_paused","paused":true})");
  auto answer = control->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->data)["op"], "paused");
  EXPECT_TRUE(service.registry().device(paired.device.id)->paused);

  // A new connection is greeted as paused.
  auto second = WsPeer::connect(service.relayUrl() + "/agent", {{"Authorization", "Bearer " + paired.token}});
  ASSERT_TRUE(second);
  hello = second->receive();
  ASSERT_TRUE(hello);
  EXPECT_EQ(json::parse(hello->data)["paused"], true);
}

// A session that the agent was asked to open and never opens ends the
// assistant's connection: at the open timeout, or at once when the device is
// paused meanwhile, saying why.
TEST_F(ServiceTest, ASessionTheAgentDoesNotOpenEndsTheAssistant) {
  struct Case {
    bool pause;
    int code;
    std::string reason;
  };
  // The first case runs into the fixture's open timeout of 2 s. The second is paused before that
  // and closes with 4423, the HTTP status 423 moved into the range from 4000 that WebSocket leaves
  // to applications. Its reason says that the user has suspended the assistant's access to the
  // browser.
  for (const Case& c : {Case{false, 1011, "the agent did not open the session"},
                        Case{true, 4423, "Пользователь приостановил доступ ассистента к браузеру"}}) {
    SCOPED_TRACE(c.reason);
    auto [control, paired] = fakeAgent();
    ASSERT_TRUE(control && control->receive());  // hello
    auto assistant = WsPeer::connect(service.assistantUrl());
    ASSERT_TRUE(assistant);
    // The request to open a session carries its id, and the agent is expected to connect to
    // /data/<cid> with it. This scripted agent deliberately does not.
    auto open = control->receive();
    ASSERT_TRUE(open);
    const json m = json::parse(open->data);
    ASSERT_EQ(m["op"], "open");
    const std::string cid = m["cid"];
    EXPECT_FALSE(cid.empty());
    if (c.pause) {
      ASSERT_TRUE(service.hub().setPaused(paired.device.id, true));
    }

    ASSERT_TRUE(assistant->waitClosed(10s));
    EXPECT_EQ(assistant->closeCode(), c.code);
    EXPECT_EQ(assistant->closeReason(), c.reason);
    // Read without polling: by the time the assistant hears the close, the hub must already have
    // dropped the session.
    EXPECT_EQ(service.hub().state().sessionsPending, 0u);
    // Too late now: the relay has forgotten the session.
    EXPECT_FALSE(WsPeer::connect(service.relayUrl() + "/data/" + cid, {{"Authorization", "Bearer " + paired.token}}));
  }
}

TEST_F(ServiceTest, DataConnectionsNeedTheTokenOfTheSessionsDevice) {
  auto [a, pa] = fakeAgent("A");
  auto [b, pb] = fakeAgent("B");
  // Both greetings are read first. The next message on A is then the open request, and silence on
  // B really means that B was asked nothing.
  ASSERT_TRUE(a && a->receive() && b && b->receive());
  // Sessions go to the newest agent unless the assistant names a device.
  auto assistant = WsPeer::connect(service.assistantUrl() + "/" + pa.device.id);
  ASSERT_TRUE(assistant);
  auto open = a->receive();
  ASSERT_TRUE(open);
  // B connected last and would get the session by default, so its silence shows that the device
  // named in the path decided. The 200 ms spent here count against the 2 s in which A's data
  // connection has to arrive.
  EXPECT_TRUE(b->quietFor(200ms));
  const std::string cid = json::parse(open->data)["cid"];
  const std::string data = httpOf(service.relayUrl()) + "/data/" + cid;
  // B's token is valid but belongs to another device. Neither refusal may use up the session,
  // since A still joins it below.
  EXPECT_EQ(request("GET", data, {"Authorization: Bearer " + pb.token}).status, 401);
  EXPECT_EQ(request("GET", data).status, 401);

  auto agentSide = WsPeer::connect(service.relayUrl() + "/data/" + cid, {{"Authorization", "Bearer " + pa.token}});
  ASSERT_TRUE(agentSide);
  assistant->send("to the browser");
  auto got = agentSide->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "to the browser");
  // Text went one way and binary comes back, so the kind of each message has to survive the bridge
  // as well as its content.
  agentSide->sendBinary("back");
  got = assistant->receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->binary);
  EXPECT_EQ(got->data, "back");
  // One data connection per session.
  EXPECT_FALSE(WsPeer::connect(service.relayUrl() + "/data/" + cid, {{"Authorization", "Bearer " + pa.token}}));
}

TEST_F(ServiceTest, GarbageOnTheControlConnectionIsIgnoredAndAHugeMessageRefused) {
  auto [control, paired] = fakeAgent();
  ASSERT_TRUE(control && control->receive());
  // In order: no JSON, an array, an op that is not a string, null, a pause flag that is not a
  // boolean, and an empty message. None may end the connection or change the device.
  for (const char* junk : {"not json", "[1,2]", R"({"op":5})", "null", R"({"op":"set_paused","paused":"yes"})", ""})
    control->send(junk);
  control->send(R"({"op":"status","chrome":true})");
  // Messages on one connection arrive in order. Once this status shows in the hub's state, the
  // junk before it has been handled, and the check of the paused flag below means something.
  ASSERT_TRUE(eventually([&] {
    auto st = service.hub().state();
    return st.agents.size() == 1 && st.agents[0].chrome;
  }));
  EXPECT_FALSE(service.registry().device(paired.device.id)->paused);

  // 2 MiB of spaces, which is over the control connection's limit. 1009 is the standard code for a
  // message too big; 0 here means that no close frame was received.
  control->send(std::string(2 << 20, ' '));
  ASSERT_TRUE(control->waitClosed());
  // The relay sends 1009 and cuts; the cut may overtake the frame while the
  // rest of the message is still on its way.
  EXPECT_THAT(control->closeCode(), ::testing::AnyOf(1009, 0));
  auto [again, p2] = fakeAgent();
  EXPECT_TRUE(again && again->receive()) << "the service goes on";
}

TEST_F(ServiceTest, AHundredSessionsInARowLeaveNothingBehind) {
  startAgent();
  auto oneSession = [&](int i) {
    auto assistant = openSession();
    ASSERT_TRUE(assistant);
    // A command the agent's guard passes on; the fake browser echoes it.
    const std::string ping = R"({"id":)" + std::to_string(i) + R"(,"method":"Runtime.evaluate","params":{"expression":"ping"}})";
    assistant->send(ping);
    auto echoed = assistant->receive();
    ASSERT_TRUE(echoed);
    ASSERT_EQ(echoed->data, ping);
    i % 2 ? assistant->close(1000) : assistant->drop();
    ASSERT_TRUE(eventually([&] { return sessionsGone(); })) << i;
  };
  oneSession(-1);  // the first session settles what stays for good
  const long agentFiles = agent->openFiles(), agentThreads = agent->threads();
  const int ownFiles = openFiles();

  for (int i = 0; i < 100; ++i) {
    oneSession(i);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(agent->openFiles(), agentFiles);
  EXPECT_EQ(agent->threads(), agentThreads);
  EXPECT_EQ(openFiles(), ownFiles) << "the service's sockets";
  const HubState st = service.hub().state();
  EXPECT_EQ(st.agents.size(), 1u);
  EXPECT_EQ(st.sessionsTotal, 101u);
  EXPECT_EQ(browser.sessionsAccepted(), 101u);
}

}  // namespace
}  // namespace tvx::devservice
