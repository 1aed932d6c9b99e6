// The terminal stand-in of the menu-bar application as a program: it supervises
// the real agent, pairs through its prompt, pauses and resumes from its menu,
// opens pages, quits, and keeps to a single instance.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/endpoints.hpp"
#include "tests/support/process.hpp"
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

  // The terminal stand-in (argv: another program line, such as a copy of it).
  std::unique_ptr<ChildProcess> startApp(const std::string& name, ChildProcess::EnvChanges env = {},
                                         std::vector<std::string> argv = {}) {
    env.push_back({"HOME", home().string()});
    env.push_back({"PATH", (dir.path() / "bin").string() + ":" + TVX_FAKES_BIN + ":/usr/bin:/bin"});
    env.push_back({"TVX_FAKE_DIR", (dir.path() / "fakes").string()});
    env.push_back({"TVX_NO_UPDATE", "1"});
    env.push_back({"XDG_CONFIG_HOME", std::nullopt});
    for (const char* unset : {"TVX_HOME", "TVX_API", "TVX_PARENT"}) env.push_back({unset, std::nullopt});
    for (const auto& [k, v] : extraEnv) env.push_back({k, v});
    if (argv.empty()) argv = {TVX_APP_BINARY, "--agent", TVX_AGENT_BINARY};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    auto app = std::make_unique<ChildProcess>(argv, env, dir.path() / (name + ".out"));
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
  std::vector<std::string> extraArgs;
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
  app->writeInput("6\n7\n8\ne\n");
  ASSERT_TRUE(waitForAfter(*app, mark, "открыть: " + (support() / "agent.log").string()));
  app->closeInput();
  EXPECT_EQ(app->wait(10s), 0);
  // xdg-open runs on its own; the four requests may land in any order.
  const std::string base(endpoints::webBase);
  const std::string folder = (home() / "Downloads" / "Tavrix").string();
  std::multiset<std::string> opened;
  for (int i = 0; i < 500 && opened.size() < 4; ++i) {
    std::this_thread::sleep_for(10ms);
    std::istringstream lines(slurp(dir.path() / "opened"));
    opened.clear();
    for (std::string line; std::getline(lines, line);) opened.insert(line);
  }
  EXPECT_EQ(opened,
            (std::multiset<std::string>{base + "/#mac", base + "/screen", (support() / "agent.log").string(), folder}));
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
  first->writeInput("9\n");  // the pairing dialog
  ASSERT_TRUE(waitForAfter(*first, mark, "== Подключить Mac к ассистенту Tavrix =="));
  first->writeInput("\n2\nq\n");
  EXPECT_EQ(first->wait(10s), 0);
}

// The agent's notices are the application's own: printed by the terminal
// stand-in (a notification on a Mac), none through osascript, none twice.
TEST_F(TtyAppTest, TheAgentsNoticesAreShownByTheApplication) {
  RelayServer relay;
  relay.greetWith(R"({"op":"hello"})");
  writeDevice(relay.url());
  auto app = startApp("notices");
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(waitForAfter(*app, 0, "● На связи"));
  peer->send(R"({"op":"paused"})");
  ASSERT_TRUE(waitForAfter(*app, 0, "уведомление: Tavrix Браузер: Ассистенту закрыт доступ к браузеру (пауза)"));
  peer->send(R"({"op":"resumed"})");
  ASSERT_TRUE(waitForAfter(*app, 0, "уведомление: Tavrix Браузер: Ассистенту снова открыт доступ к браузеру"));
  app->writeInput("q\n");
  EXPECT_EQ(app->wait(10s), 0);
  const std::string out = app->output();
  EXPECT_EQ(out.find("(пауза)"), out.rfind("(пауза)")) << "shown twice:\n" << out;
  EXPECT_TRUE(slurp(dir.path() / "fakes/osascript/notifications").empty());
}

// Where the system shows none of the application's notifications, a notice
// comes as an alert once per text and stays in the menu's detail line (item 3)
// until the menu has been opened (an empty line here).
TEST_F(TtyAppTest, WithoutNotificationsANoticeComesAsAnAlertOnceAndInTheMenu) {
  RelayServer relay;
  relay.greetWith(R"({"op":"hello"})");
  writeDevice(relay.url());
  extraArgs = {"--no-notifications"};
  auto app = startApp("no-notifications");
  auto peer = relay.nextControl();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(waitForAfter(*app, 0, "● На связи"));
  const std::string paused = "Ассистенту закрыт доступ к браузеру (пауза)";

  std::size_t mark = app->output().size();
  peer->send(R"({"op":"paused"})");
  ASSERT_TRUE(waitForAfter(*app, mark, " 3    " + paused + "\n"));
  ASSERT_TRUE(waitForAfter(*app, mark, "== " + paused + " =="));
  app->writeInput("\n");  // OK
  mark = app->output().size();
  app->writeInput("\n");  // the menu opened and closed: seen
  ASSERT_TRUE(waitForAfter(*app, mark, " 3    Снимите паузу, чтобы вернуть доступ\n"));

  peer->send(R"({"op":"resumed"})");
  ASSERT_TRUE(waitForAfter(*app, mark, "== Ассистенту снова открыт доступ к браузеру =="));
  app->writeInput("\n");
  mark = app->output().size();
  peer->send(R"({"op":"paused"})");  // the same text again: the menu only
  ASSERT_TRUE(waitForAfter(*app, mark, " 3    " + paused + "\n"));
  app->writeInput("q\n");
  EXPECT_EQ(app->wait(10s), 0);
  const std::string out = app->output();
  EXPECT_EQ(out.find("== " + paused), out.rfind("== " + paused)) << "alerted twice:\n" << out;
  EXPECT_EQ(out.find("уведомление:"), std::string::npos);
  EXPECT_TRUE(slurp(dir.path() / "fakes/osascript/notifications").empty());
}

// Started at login from its own property list, the application is the job
// that launchd runs under the label the agent's launch agent also uses. When
// the service unpairs the Mac, the agent must not boot that job out: the
// application stays, says the Mac is not paired, and keeps its login item.
TEST_F(TtyAppTest, UnpairedAtLoginTheApplicationStaysAndShowsIt) {
  RelayServer relay;
  relay.greetWith(R"({"op":"bye"})");
  writeDevice(relay.url());
  FakeTools tools(dir.path() / "fakes");
  tools.runLaunchdJobs();

  // launchd gives a job /dev/null for input, where the terminal stand-in would
  // quit: the login item runs it through a wrapper that keeps its input open.
  const auto input = dir.path() / "app-input";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  const int keepOpen = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(keepOpen, 0);
  const auto wrapper = dir.path() / "bin/Tavrix Browser";
  std::ofstream(wrapper) << "#!/bin/sh\nexec \"" << TVX_APP_BINARY << "\" --agent \"" << TVX_AGENT_BINARY << "\" < \""
                         << input.string() << "\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const auto plist = home() / "Library/LaunchAgents/ai.tavrix.browser.plist";
  std::filesystem::create_directories(plist.parent_path());
  const auto out = dir.path() / "login.out";
  std::ofstream(plist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                       << "\t<key>Label</key>\n\t<string>ai.tavrix.browser</string>\n"
                       << "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" << wrapper.string()
                       << "</string>\n\t</array>\n\t<key>RunAtLoad</key>\n\t<true/>\n"
                       << "\t<key>StandardOutPath</key>\n\t<string>" << out.string() << "</string>\n"
                       << "</dict>\n</plist>\n";
  const std::string loginItem = slurp(plist);
  const ProgramRun loaded = runProgram({(tools.bin() / "launchctl").string(), "bootstrap", "gui/" + std::to_string(::getuid()), plist.string()},
                                       {{"HOME", home().string()},
                                        {"PATH", tools.bin().string() + ":/usr/bin:/bin"},
                                        {"TVX_FAKE_DIR", tools.dir().string()},
                                        {"TVX_NO_UPDATE", "1"},
                                        {"XDG_CONFIG_HOME", std::nullopt},
                                        {"TVX_HOME", std::nullopt},
                                        {"TVX_PARENT", std::nullopt}});
  ASSERT_EQ(loaded.status, 0) << loaded.err;

  const auto shows = [&](const std::string& text) { return slurp(out).find(text) != std::string::npos; };
  ASSERT_TRUE(eventually([&] { return shows("○ Mac не подключён к ассистенту"); }, 15s)) << slurp(out);
  EXPECT_TRUE(eventually([&] { return shows("уведомление: Tavrix Браузер: Mac отключён от Tavrix в кабинете"); }))
      << slurp(out);
  std::this_thread::sleep_for(500ms);  // a bootout would have ended the application by now
  const auto jobs = tools.launchdJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].pid) << slurp(out);
  EXPECT_FALSE(jobs[0].draining);
  EXPECT_EQ(slurp(plist), loginItem);
  for (const auto& call : tools.calls("launchctl")) EXPECT_NE(call.at(1), "bootout");
  ::close(keepOpen);
}

// After an update replaced the bundle, the application starts its new copy
// only once this one has ended (on a Mac, `open` of a copy that still runs
// brings that copy forward and starts nothing). Here the agent does what an
// updating agent does to the application: replaces its executable and ends.
TEST_F(TtyAppTest, AnUpdatedApplicationStartsItsNewCopyOnlyAfterTheOldHasEnded) {
  namespace fs = std::filesystem;
  writeDevice("ws://127.0.0.1:1");
  const fs::path app = dir.path() / "Tavrix Browser.app/Contents/MacOS/Tavrix Browser";
  fs::create_directories(app.parent_path());
  fs::copy_file(TVX_APP_BINARY, app);
  const fs::path state = dir.path() / "state";
  fs::create_directories(state);
  const fs::path agent = dir.path() / "agent";
  // The first run replaces the application and ends; a later one notes
  // whether the first application still lives, then runs until its input ends.
  std::ofstream(agent) << "#!/bin/sh\nstate='" << state.string() << "'\napp='" << app.string() << "'\n"
                       << "if [ ! -e \"$state/first\" ]; then\n"
                       << "  echo $PPID > \"$state/first\"\n"
                       << "  cp \"$app\" \"$app.new\" && mv \"$app.new\" \"$app\"\n"
                       << "  exit 1\n"
                       << "fi\n"
                       << "if kill -0 \"$(cat \"$state/first\")\" 2>/dev/null; then echo alive; else echo gone; fi"
                       << " > \"$state/old\"\n"
                       << "echo $PPID > \"$state/second\"\n"
                       << "exec cat > /dev/null\n";
  fs::permissions(agent, fs::perms::owner_all);

  auto old = startApp("relaunch", {}, {app.string(), "--agent", agent.string()});
  ASSERT_TRUE(old->waitForOutput("перезапуск: " + app.string())) << old->output();
  // It ends by itself, and is reaped here: only then is its id free.
  EXPECT_EQ(old->wait(10s), 0);
  ASSERT_TRUE(eventually([&] { return !slurp(state / "second").empty(); }, 15s)) << old->output();
  EXPECT_EQ(slurp(state / "first"), std::to_string(old->pid()) + "\n");
  EXPECT_EQ(slurp(state / "old"), "gone\n");
  const pid_t next = std::stoi(slurp(state / "second"));
  EXPECT_NE(next, old->pid());
  const std::string after = old->output().substr(old->output().find("перезапуск: "));
  EXPECT_TRUE(eventually([&] { return old->output().find("[network]", old->output().find("перезапуск: ")) !=
                                      std::string::npos; }))
      << after;

  // The new copy has the old one's input: at its end it quits, as any does.
  old->closeInput();
  EXPECT_TRUE(eventually([&] {
    const std::string stat = slurp("/proc/" + std::to_string(next) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }, 10s));
}

}  // namespace
}  // namespace tvx::test
