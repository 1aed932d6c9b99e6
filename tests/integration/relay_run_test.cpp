// The "run" command end to end through the agent program (with short delays):
// instance lock, device record, connecting -> online, reconnection, the
// unpaired exit and the parent channel.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "agent/launchd.hpp"
#include "agent/relay/session.hpp"
#include "tests/support/process.hpp"
#include "tests/support/relay_fixture.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/fake_browser.hpp"

namespace tvx::test {
namespace {

using testserver::ChildProcess;
using testserver::RelayServer;

class RunTest : public ::testing::Test {
 protected:
  AgentSandbox sandbox;
  std::unique_ptr<RelayServer> relay = std::make_unique<RelayServer>();
  TempDir scratch;

  std::unique_ptr<ChildProcess> startAgent(bool parent = false, std::vector<std::string> options = {},
                                          ChildProcess::EnvChanges env = {}) {
    std::vector<std::string> argv = {TVX_FAST_AGENT};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("run");
    env.push_back({"TVX_NO_UPDATE", "1"});
    if (parent) env.push_back({"TVX_PARENT", "1"});
    static int n = 0;
    auto child = std::make_unique<ChildProcess>(argv, env, scratch.path() / ("agent" + std::to_string(++n) + ".log"));
    EXPECT_TRUE(child->started());
    return child;
  }

  std::shared_ptr<testserver::WsPeer> online() {
    auto peer = relay->nextControl();
    if (!peer) return nullptr;
    peer->send(R"({"op":"hello"})");
    if (!eventually([&] { return readStatus(sandbox).value("state", "") == "online"; })) return nullptr;
    return peer;
  }

  // Asks for session cid over control; the relay's side of its data
  // connection once the tunnel counts in status.json.
  std::shared_ptr<testserver::WsPeer> tunnel(testserver::WsPeer& control, const std::string& cid) {
    control.send(R"({"op":"open","cid":")" + cid + "\"}");
    auto data = relay->nextData();
    if (!data || !eventually([&] { return readStatus(sandbox).value("sessions", 0) == 1; })) return nullptr;
    return data;
  }
};

TEST_F(RunTest, ConnectsAndComesBackWhenTheRelayDoes) {
  sandbox.writeDevice(deviceJson(relay->url(), "Мой Mac"));
  auto agent = startAgent();
  auto peer = relay->nextControl();
  ASSERT_TRUE(peer);
  auto status = readStatus(sandbox);
  EXPECT_EQ(status["state"], "connecting");
  EXPECT_EQ(status["device"], "Мой Mac");
  // The assistant's folder, made private and named for the application.
  const fs::path folder = sandbox.home() / "Downloads" / "Tavrix";
  EXPECT_EQ(status["folder"], folder.string());
  EXPECT_EQ(modeOf(folder), 0700u);
  peer->send(R"({"op":"hello"})");
  ASSERT_TRUE(eventually([&] { return readStatus(sandbox).value("state", "") == "online"; }));
  EXPECT_TRUE(agent->waitForOutput("на связи с сервером"));

  // The relay goes away: offline with the error, then retries until it is back.
  const auto port = relay->port();
  peer.reset();
  relay.reset();
  ASSERT_TRUE(eventually([&] { return !readStatus(sandbox).value("error", "").empty(); }));
  EXPECT_EQ(readStatus(sandbox)["state"], "offline");
  EXPECT_TRUE(agent->waitForOutput("нет связи: "));
  std::this_thread::sleep_for(300ms);  // a few refused attempts
  relay = std::make_unique<RelayServer>(port);
  peer = online();
  ASSERT_TRUE(peer) << agent->output();
  EXPECT_FALSE(agent->wait(0ms)) << "still running";
}

TEST_F(RunTest, WaitsGrowBetweenRefusedAttempts) {
  sandbox.writeDevice(deviceJson(relay->url()));
  relay->answerAgent(RelayServer::Answer::Status(503));
  auto agent = startAgent(false, {"--retry-first=40", "--retry-grow-below=300", "--retry-jitter=0"});
  std::vector<std::chrono::steady_clock::time_point> at;
  for (std::size_t i = 1; i <= 6; ++i) {
    ASSERT_TRUE(relay->waitControlAttempts(i, 5s)) << agent->output();
    at.push_back(std::chrono::steady_clock::now());
  }
  // 40, 80, 160, 320, 320 ms
  const int expected[] = {40, 80, 160, 320, 320};
  for (int i = 0; i < 5; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]).count();
    EXPECT_GE(gap, expected[i] - 5) << i;
    EXPECT_LT(gap, expected[i] + 150) << i;
  }
  EXPECT_EQ(readStatus(sandbox)["state"], "offline");
}

struct UnpairCase {
  const char* name;
  std::function<void(RelayServer&)> script;
};
class RunUnpairTest : public RunTest, public ::testing::WithParamInterface<UnpairCase> {};

TEST_P(RunUnpairTest, UnpairedExit) {
  // The browser hears Browser.close: its DevTools port does not outlive the pairing.
  std::atomic<bool> askedToClose = false;
  testserver::FakeBrowser::Options browserOptions;
  browserOptions.onMessage = [&](const std::string& m) {
    if (m.find("\"Browser.close\"") != std::string::npos) askedToClose = true;
    return true;
  };
  testserver::FakeBrowser browser(browserOptions);
  browser.writePortFile(sandbox.process().settings.profileDir);
  sandbox.writeDevice(deviceJson(relay->url()));
  GetParam().script(*relay);
  auto agent = startAgent();
  auto status = agent->wait(10s);
  ASSERT_TRUE(status) << agent->output();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(readStatus(sandbox)["state"], "unpaired");
  EXPECT_FALSE(fs::exists(sandbox.process().settings.cfgPath));
  EXPECT_TRUE(askedToClose);
  auto notes = sandbox.tools().calls("osascript");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].back().find("Mac отключён от Tavrix в кабинете. Чтобы подключить снова — получите новый код."),
            std::string::npos);
  // Not run by launchd: there is no job of the agent's to boot out.
  EXPECT_TRUE(sandbox.tools().waitForCalls("launchctl", 1));
  for (const auto& call : sandbox.tools().calls("launchctl")) EXPECT_NE(call.at(1), "bootout");
}
INSTANTIATE_TEST_SUITE_P(
    Signals, RunUnpairTest,
    ::testing::Values(UnpairCase{"handshake401", [](RelayServer& r) { r.answerAgent(RelayServer::Answer::Status(401)); }},
                      UnpairCase{"bye", [](RelayServer& r) { r.greetWith(R"({"op":"bye"})"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, CloseCode4401Unpairs) {
  sandbox.writeDevice(deviceJson(relay->url()));
  auto agent = startAgent();
  auto peer = relay->nextControl();
  ASSERT_TRUE(peer);
  peer->close(4401, "unpaired");
  auto status = agent->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(readStatus(sandbox)["state"], "unpaired");
  EXPECT_FALSE(fs::exists(sandbox.process().settings.cfgPath));
}

// Run by launchd from the agent's job, the unpaired agent boots its own job out
// and ends at once. launchd then ends whatever is left in the job's process
// group, so the bootout must run outside it to finish its work.
TEST_F(RunTest, UnpairedUnderLaunchdTheAgentsJobIsBootedOut) {
  sandbox.writeDevice(deviceJson(relay->url()));
  relay->greetWith(R"({"op":"bye"})");
  sandbox.tools().runLaunchdJobs();
  const fs::path plist = sandbox.home() / "Library/LaunchAgents/ai.tavrix.browser.plist";
  fs::create_directories(plist.parent_path());
  std::ofstream(plist) << plistText(TVX_FAST_AGENT, (scratch.path() / "job.log").string());
  const std::string uid = std::to_string(::getuid());
  ASSERT_EQ(runProgram({"launchctl", "bootstrap", "gui/" + uid, plist.string()}, {{"TVX_NO_UPDATE", "1"}}).status, 0);

  ASSERT_TRUE(eventually([&] { return readStatus(sandbox).value("state", "") == "unpaired"; }, 10s))
      << slurp(scratch.path() / "job.log");
  // Booted out: launchd tears it down (3 to 5 s) or has done so.
  EXPECT_TRUE(eventually([&] {
    const auto jobs = sandbox.tools().launchdJobs();
    return jobs.empty() || jobs[0].draining;
  }, 10s)) << "the job is still loaded: " << slurp(scratch.path() / "job.log");
  EXPECT_FALSE(fs::exists(plist));
}

TEST_F(RunTest, NoDeviceRecord) {
  auto agent = startAgent();
  auto status = agent->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(agent->output().find("нет подключения: "), std::string::npos);
  EXPECT_EQ(readStatus(sandbox)["state"], "unpaired");
  EXPECT_EQ(relay->controlAttempts(), 0u);
}

TEST_F(RunTest, AnUnencryptedRelayOnAnotherHostIsNotDialed) {
  sandbox.writeDevice(deviceJson("ws://relay.tavrix.ai"));
  auto agent = startAgent();
  auto status = agent->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(agent->output().find("нет подключения: адрес сервера без шифрования (ws://) допустим только для этого "
                                 "компьютера: ws://relay.tavrix.ai"),
            std::string::npos)
      << agent->output();
  EXPECT_EQ(readStatus(sandbox)["state"], "unpaired");
}

TEST_F(RunTest, SecondAgentLeavesTheFirstAlone) {
  sandbox.writeDevice(deviceJson(relay->url()));
  auto first = startAgent();
  auto peer = online();
  ASSERT_TRUE(peer);
  const std::string before = slurp(sandbox.process().settings.supportDir / "status.json");
  auto second = startAgent();
  auto status = second->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(second->output().find("уже запущено"), std::string::npos);
  EXPECT_EQ(slurp(sandbox.process().settings.supportDir / "status.json"), before);
  EXPECT_FALSE(first->wait(0ms));
}

TEST_F(RunTest, ParentPauseGoesToTheRelayOnlyWhileConnected) {
  sandbox.writeDevice(deviceJson(relay->url()));
  relay->answerAgent(RelayServer::Answer::Status(500));
  auto agent = startAgent(true, {"--retry-first=2000"});
  ASSERT_TRUE(relay->waitControlAttempts(1));
  agent->writeInput("pause\n");  // offline: dropped
  relay->answerAgent(RelayServer::Answer::Upgrade());
  auto peer = relay->nextControl();
  ASSERT_TRUE(peer);
  peer->send(R"({"op":"hello"})");
  ASSERT_TRUE(eventually([&] { return readStatus(sandbox).value("state", "") == "online"; }));
  EXPECT_TRUE(peer->quietFor(200ms)) << "the offline pause was not queued";

  agent->writeInput("  pause \r\nQuit\nresume\n\n");
  auto a = peer->receive(), b = peer->receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, "{\"op\":\"set_paused\",\"paused\":true}\n");
  EXPECT_EQ(b->data, "{\"op\":\"set_paused\",\"paused\":false}\n");
  EXPECT_FALSE(readStatus(sandbox)["paused"].get<bool>()) << "only the relay's answer pauses";
  peer->send(R"({"op":"paused"})");
  EXPECT_TRUE(eventually([&] { return readStatus(sandbox)["paused"] == true; }));
  EXPECT_FALSE(agent->wait(0ms)) << "\"Quit\" is not \"quit\"";

  agent->writeInput("quit\n");
  auto status = agent->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(readStatus(sandbox)["state"], "online") << "nothing is written on quit";
}

TEST_F(RunTest, ParentInputEndEndsTheAgent) {
  sandbox.writeDevice(deviceJson(relay->url()));
  struct Case {
    std::string input;
    bool close;
  };
  const Case cases[] = {{"", true}, {std::string(70000, 'x'), false}, {std::string(65535, ' ') + "\n", false}};
  for (const auto& c : cases) {
    auto agent = startAgent(true);
    auto peer = online();
    ASSERT_TRUE(peer);
    agent->writeInput(c.input);
    if (c.close) agent->closeInput();
    auto status = agent->wait(c.close || c.input.size() > 65536 ? 10s : 300ms);
    if (c.close || c.input.size() > 65536) {
      ASSERT_TRUE(status) << c.input.size();
      EXPECT_EQ(*status, 0);
    } else {
      EXPECT_FALSE(status) << "a line of exactly 64 KiB is still a line";
    }
  }
}

TEST_F(RunTest, WithoutParentStandardInputIsNotRead) {
  sandbox.writeDevice(deviceJson(relay->url()));
  auto agent = startAgent(false);
  auto peer = online();
  ASSERT_TRUE(peer);
  agent->writeInput("quit\n");
  agent->closeInput();
  EXPECT_FALSE(agent->wait(300ms));
}

TEST_F(RunTest, TunnelsOutliveTheControlConnection) {
  testserver::FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  sandbox.writeDevice(deviceJson(relay->url()));
  auto agent = startAgent();
  auto peer = online();
  ASSERT_TRUE(peer);
  auto data = tunnel(*peer, "abc");
  ASSERT_TRUE(data);
  peer->drop();
  peer = online();
  ASSERT_TRUE(peer) << "reconnected";
  data->send(devtoolsCommand(1, 0, "after reconnect"));
  auto echoed = data->receive();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data, devtoolsCommand(1, 0, "after reconnect"));
  EXPECT_EQ(readStatus(sandbox)["sessions"], 1);

  // Sessions leave no thread or open file behind.
  const long threadsOpen = agent->threads(), filesOpen = agent->openFiles();
  data->drop();
  ASSERT_TRUE(eventually([&] { return readStatus(sandbox).value("sessions", -1) == 0; }));
  EXPECT_TRUE(eventually([&] { return agent->openFiles() == filesOpen - 2; })) << agent->openFiles();
  EXPECT_LE(agent->threads(), threadsOpen);
}


// The link dies without a word: the relay stops reading and answering on the
// control connection and on an open session's data connection, sockets kept
// open. The agent's own pings find out: the session ends, the state leaves
// "online" with the reason, and the next attempt that reaches a relay that
// answers is online again.
TEST_F(RunTest, DeadLinkIsNoticedAndTheAgentComesBack) {
  testserver::FakeBrowser browser;
  browser.writePortFile(sandbox.process().settings.profileDir);
  sandbox.writeDevice(deviceJson(relay->url()));
  auto agent = startAgent(false, {"--link-idle=400"});
  auto peer = online();
  ASSERT_TRUE(peer);
  auto data = tunnel(*peer, "s1");
  ASSERT_TRUE(data);

  peer->freeze();
  data->freeze();
  // The end sequence writes "offline", then the run loop adds the reason.
  ASSERT_TRUE(eventually([&] { return !readStatus(sandbox).value("error", "").empty(); })) << agent->output();
  EXPECT_EQ(readStatus(sandbox)["state"], "offline");
  EXPECT_EQ(readStatus(sandbox)["error"], "сервер не отвечает дольше 400 мс");
  EXPECT_TRUE(agent->waitForOutput("нет связи: сервер не отвечает дольше 400 мс"));
  EXPECT_TRUE(eventually([&] { return readStatus(sandbox).value("sessions", -1) == 0; }));
  EXPECT_TRUE(agent->waitForOutput("сеанс s1 закрыт"));
  ASSERT_TRUE(online()) << agent->output();
}

#if defined(__linux__)
// The soft limit on open files from /proc/<pid>/limits; -1 when unknown.
long softFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Max open files")) return std::stol(line.substr(std::string("Max open files").size()));
  return -1;
}

// Started with the 256 descriptors that macOS gives a process by default, the
// agent makes room for the sockets of every session it may carry.
TEST_F(RunTest, MakesRoomForTheDescriptorsOfEverySession) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 1024) GTEST_SKIP() << "the hard limit leaves no room to raise";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sandbox.writeDevice(deviceJson(relay->url()));
  auto agent = startAgent();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(online()) << agent->output();
  EXPECT_GE(softFileLimit(agent->pid()), 2 * relay::maxSessions + relay::maxRefusals + 128);
}

// What a misbehaving relay sends must not grow the agent: thousands of "open"
// with long identifiers and no browser to be had, an unterminated string, a
// wall of brackets. Threads, files, memory, log lines and status.json stay
// small, and the agent is online again after each.
TEST_F(RunTest, FloodsLeaveTheAgentBounded) {
  sandbox.writeDevice(deviceJson(relay->url()));
  auto agent = startAgent(false, {}, {{"TVX_CHROME", "/nowhere/chrome"}});
  auto peer = online();
  ASSERT_TRUE(peer);
  long maxThreads = 0, maxFiles = 0;
  const std::string longCid(1024, 'c');
  for (int i = 0; i < 1000; ++i) {
    peer->send(R"({"op":"open","cid":")" + longCid + std::to_string(i) + "\"}");
    if (i % 50 == 0) {
      maxThreads = std::max(maxThreads, agent->threads());
      maxFiles = std::max(maxFiles, agent->openFiles());
    }
  }
  ASSERT_TRUE(peer->flush());
  for (int i = 0; i < 100; ++i) {
    maxThreads = std::max(maxThreads, agent->threads());
    maxFiles = std::max(maxFiles, agent->openFiles());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(maxThreads, 8) << "no thread per session";
  // With no browser to be had, every session and refusal ends in one data
  // connection dialed to be closed; the rest is the agent's own (log, lock,
  // control connection, wake-ups).
  EXPECT_LE(maxFiles, relay::maxSessions + relay::maxRefusals + 24) << "sessions and refusals are capped";
  EXPECT_TRUE(agent->waitForOutput("сеанс " + std::string(61, 'c') + "\u2026 :"));
  std::istringstream lines(agent->output());
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 300u) << line.substr(0, 300);

  peer->send(R"({"op":")" + std::string(60000, 's'));
  // Read after every "open" before it, however long the machine takes.
  ASSERT_TRUE(eventually([&] { return readStatus(sandbox).value("state", "") == "offline"; }, 60s));
  EXPECT_LE(slurp(sandbox.process().settings.supportDir / "status.json").size(), 1024u);
  peer = online();
  ASSERT_TRUE(peer) << agent->output();

  // Parsed whole, this wall took 1.2 GB; refused after its first 64 KiB, it
  // costs next to nothing.
  const long before = agent->residentKiB();
  agent->resetPeak();
  peer->send(std::string(16 << 20, '['));
  ASSERT_TRUE(peer->waitClosed());
  // 1009 goes out at once; a relay still writing may meet the cut first.
  EXPECT_THAT(peer->closeCode(), ::testing::AnyOf(1009, 0));
  EXPECT_LE(agent->peakResidentKiB() - before, 32 * 1024);
  ASSERT_TRUE(online()) << agent->output();
}
#endif

}  // namespace
}  // namespace tvx::test
