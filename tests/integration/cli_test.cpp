// The agent program as a person runs it: printed lines, exit statuses, files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>

#include "tests/support/process.hpp"
#include "tests/support/sandbox.hpp"
#include "tools/testserver/http_server.hpp"

// Runs the built agent binary as a child process in a throwaway home and checks what it prints,
// how it exits and which files it leaves. The base fixture prepares an environment that puts fake
// system tools ahead of the real ones. Each run hands the current environment to a new process, so
// changes must be made before the run they are meant for. The pairing fixture adds a local HTTP
// server and points TVX_API at it, so its reply has to be set up before the agent pairs.
extern char** environ;

namespace tvx {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using test::ProgramRun;
using test::slurp;
using testserver::CannedReply;
using testserver::HttpServer;
using testserver::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// Has no newline because two outputs start with it: the short one ends here, the launch-agent one
// goes on with a space and more text.
const char* const kDone = "Готово: Mac подключён к вашему ассистенту Tavrix.";

class AgentCommand : public ::testing::Test {
 protected:
  // Must stay declared before tools, whose initializer calls dir.path(): members are built in
  // declaration order and destroyed in reverse.
  test::TempDir dir;
  fs::path home() const { return dir.path() / "home"; }
  // The folder used when TVX_HOME is unset or empty. A test that sets TVX_HOME to another path
  // can't find the agent's files through this helper.
  fs::path support() const { return home() / "Library/Application Support/Tavrix"; }
  fs::path plist() const { return home() / "Library/LaunchAgents/ai.tavrix.browser.plist"; }
  test::FakeTools tools{dir.path() / "fakes"};
  // Changes applied to the child's environment. A nullopt entry stands for a variable that is
  // absent, which differs from one set to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;

  void SetUp() override {
    fs::create_directories(home());
    const char* path = std::getenv("PATH");
    // The fakes come first in PATH so that a launchctl or osascript call finds them before a real
    // tool. The TVX variables are listed without values so that settings in the developer's shell
    // can't change a result.
    env = {{"HOME", home().string()},
           {"PATH", tools.bin().string() + ":" + (path ? path : "/usr/bin:/bin")},
           {"TVX_FAKE_DIR", tools.dir().string()},
           {"TVX_API", std::nullopt},
           {"TVX_HOME", std::nullopt},
           {"TVX_NODIALOG", std::nullopt},
           {"TVX_NO_UPDATE", std::nullopt}};
    // The agent sends this name with the pairing code and stores it in device.json. Its apostrophe
    // also shows that the JSON leaves that character unescaped.
    tools.setComputerName("Ann's Mac");
  }
  // Drops the old entry first, so a name set twice within a test has just one value, the latest.
  void set(const std::string& name, std::optional<std::string> value) {
    std::erase_if(env, [&](const auto& e) { return e.first == name; });
    env.emplace_back(name, std::move(value));
  }
  ProgramRun agent(std::vector<std::string> args) {
    args.insert(args.begin(), TVX_AGENT_BINARY);
    return test::runProgram(args, env);
  }
};

TEST_F(AgentCommand, VersionPrintsTheVersion) {
  ProgramRun r = agent({"version", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.4.1\n");
}

// A write whose reader has gone fails instead of ending the agent with SIGPIPE,
// the signal a relay or browser connection reset mid-write raises on macOS too:
// "version" printed into a pipe that nobody reads still ends with status 0.
TEST_F(AgentCommand, WritingIntoAPipeWithoutReaderDoesNotEndTheAgent) {
  // With the read end closed before the spawn, the agent's first write already finds no reader, so
  // the outcome doesn't depend on timing.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The agent starts with SIGPIPE's default action, whatever this test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipeSignal);
  // The signal set above takes effect only with this flag. An ignored SIGPIPE is inherited across
  // exec, so without the reset the test could pass even if the agent did nothing about the signal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string program = TVX_AGENT_BINARY, word = "version";
  char* argv[] = {program.data(), word.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn returns the error number itself. It is checked only after the cleanup, so a failed
  // spawn leaves no descriptor open.
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(AgentCommand, PairWithoutCodeIsAUsageError) {
  ProgramRun r = agent({"pair"});
  // Status 2 is for wrong usage; a pairing that was tried and failed gives 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "использование: pair КОД\n");
}

class PairCommand : public AgentCommand {
 protected:
  std::unique_ptr<HttpServer> server;
  void serve(int status, std::string body) {
    // The handler outlives this call, so it captures status and body by value. Calling serve again
    // replaces the server, and with it the list of recorded requests.
    server = std::make_unique<HttpServer>([=](const RecordedRequest&) { return CannedReply{status, "", {}, body}; });
    set("TVX_API", server->url() + "/app");
  }
};

TEST_F(PairCommand, NoLaunchdStoresTheRecordAndPrintsTheShortLine) {
  serve(200, R"({"token":"secret-token-42","relay":"ws://127.0.0.1:9"})");
  // Whitespace around the code is trimmed and its case kept, so the server gets "ab12CD". The
  // words after the flag are ignored.
  ProgramRun r = agent({"pair", " \n ab12CD\t\n", "--no-launchd", "more", "words"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kDone) + "\n");
  EXPECT_EQ(server->requests().at(0).body, R"({"code":"ab12CD","name":"Ann's Mac"})");
  EXPECT_EQ(slurp(support() / "device.json"),
            "{\n  \"token\": \"secret-token-42\",\n  \"relay\": \"ws://127.0.0.1:9\",\n  \"name\": \"Ann's Mac\"\n}");
  EXPECT_EQ(modeOf(support() / "device.json"), 0600u);
  EXPECT_EQ(modeOf(support()), 0700u);
  EXPECT_TRUE(tools.calls("launchctl").empty());
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("secret-token-42")));
}

TEST_F(PairCommand, WithoutTheFlagInThirdPlaceInstallsTheLaunchAgent) {
  serve(200, R"({"token":"t","relay":"wss://r"})");
  // Here the flag is the fourth word, after "other", so it has no effect and the launch agent is
  // installed.
  ProgramRun r = agent({"pair", "c", "other", "--no-launchd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kDone) +
                       " Приложение работает в фоне и запускается само при входе в систему.\n"
                       "Когда ассистенту понадобится браузер, откроется отдельное окно Chrome. Войдите в нём в "
                       "нужные сайты.\n");
  EXPECT_THAT(slurp(plist()), HasSubstr("<string>" + fs::canonical(TVX_AGENT_BINARY).string() + "</string>"));
  EXPECT_EQ(tools.calls("launchctl").size(), 2u);
}

TEST_F(PairCommand, FailedLaunchAgentKeepsTheRecord) {
  serve(200, R"({"token":"t"})");
  tools.remove("launchctl");
  ProgramRun r = agent({"pair", "c"});
  EXPECT_EQ(r.status, 1);
  // The record is stored before the launch agent is set up, so this failure leaves the Mac paired
  // and the message says so.
  EXPECT_EQ(r.out, "Подключено, но автозапуск не включился: launchctl: No such file or directory\n");
  EXPECT_TRUE(fs::exists(support() / "device.json"));
}

// The user switched the agent off under Login Items: pairing says where to
// switch it on instead of launchctl's "5: Input/output error".
TEST_F(PairCommand, ALaunchAgentSwitchedOffInSystemSettingsIsNamed) {
  serve(200, R"({"token":"t"})");
  tools.switchOffInSystemSettings("ai.tavrix.browser");
  ProgramRun r = agent({"pair", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Подключено, но автозапуск не включился: macOS не даёт Tavrix работать в фоне. Откройте "
                   "Системные настройки › Основные › Объекты входа, включите Tavrix в разделе «Разрешить в "
                   "фоновом режиме» и откройте Tavrix Браузер ещё раз\n");
  EXPECT_TRUE(fs::exists(support() / "device.json"));
}

// Pairing again while launchd runs the agent from its job: the old job is
// booted out, and once launchd has let go of the label the new one loads and
// runs.
TEST_F(PairCommand, PairingAgainWhileTheLaunchAgentRunsEndsWithTheNewJobRunning) {
  serve(200, R"({"token":"t","relay":"ws://127.0.0.1:9"})");
  set("TVX_NO_UPDATE", "1");
  tools.runLaunchdJobs();
  ProgramRun first = agent({"pair", "c"});
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_EQ(tools.launchdJobs().size(), 1u);
  // Read before the second pairing, so that the differing pid below proves a new process rather
  // than the old job living on.
  const auto running = tools.launchdJobs()[0].pid;
  ASSERT_TRUE(running);
  // The job's agent is up: it holds the instance lock and says so in status.json.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(support() / "status.json"); }));

  ProgramRun again = agent({"pair", "c"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr(kDone));
  const auto jobs = tools.launchdJobs();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(jobs[0].pid);
  EXPECT_NE(*jobs[0].pid, *running);
  EXPECT_EQ(jobs[0].arguments, (std::vector<std::string>{fs::canonical(TVX_AGENT_BINARY).string(), "run"}));
}

TEST_F(PairCommand, ASupportFolderPathThatLaunchdCannotTakeIsALaunchAgentFailure) {
  serve(200, R"({"token":"t"})");
  set("TVX_HOME", (dir.path() / "Tavrix\x01").string());
  ProgramRun r = agent({"pair", "c"});
  EXPECT_EQ(r.status, 1);
  // The single byte 0x01 in the folder name is printed as the four characters \x01. The path is
  // refused before the property list is written or launchctl is called.
  EXPECT_EQ(r.out, "Подключено, но автозапуск не включился: путь с управляющими символами не записать для launchd: \"" +
                       (dir.path() / "Tavrix\\x01/agent.log").string() + "\"\n");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_TRUE(tools.calls("launchctl").empty());
}

TEST_F(PairCommand, FailuresPrintTheReasonAndExitOne) {
  serve(403, R"({"error":"Код уже использован"})");
  ProgramRun r = agent({"pair", "c", "--no-launchd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Не получилось подключить: Код уже использован\n");
  EXPECT_FALSE(fs::exists(support() / "device.json"));

  // This body isn't JSON and carries no error text, so the agent falls back to the HTTP status
  // line.
  serve(502, "<html>Bad gateway</html>");
  r = agent({"pair", "c", "--no-launchd"});
  EXPECT_EQ(r.out, "Не получилось подключить: 502 Bad Gateway\n");
}

// The server's refusal reaches the terminal escaped: no clipboard write, no
// erased line, no forged "done" line, no bell.
TEST_F(PairCommand, ARefusalIsPrintedEscaped) {
  serve(403, R"({"error":"\u001b]52;c;ZXZpbA==\u0007\u001b[2K\rГотово: Mac подключён\u2028"})");
  ProgramRun r = agent({"pair", "c", "--no-launchd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Не получилось подключить: \\x1b]52;c;ZXZpbA==\\a\\x1b[2K\\rГотово: Mac подключён\\u2028\n");
}

TEST_F(PairCommand, EmptyVariablesCountAsUnset) {
  serve(200, R"({"token":"t"})");
  set("TVX_HOME", "");
  ProgramRun r = agent({"pair", "c", "--no-launchd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(support() / "device.json"));  // the default support folder

  set("TVX_API", "");
  r = agent({"pair", "c", "--no-launchd"});  // the built-in service: out of reach on a test machine
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Не получилось подключить: нет связи с tavrix.ai: "));
  // The local server is still running, so a count that stays at 1 shows the second run didn't go
  // to it.
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(PairCommand, SupportFolderThatCannotBeCreatedFails) {
  serve(200, R"({"token":"t"})");
  // A regular file as the parent folder makes creation fail even for root, which a permission bit
  // would not.
  std::ofstream(dir.path() / "blocker") << "a file";
  set("TVX_HOME", (dir.path() / "blocker" / "support").string());
  ProgramRun r = agent({"pair", "c", "--no-launchd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Не получилось подключить: "));
  EXPECT_THAT(r.out, HasSubstr("device.json"));
}

TEST_F(AgentCommand, StopRemovesTheLaunchAgent) {
  fs::create_directories(plist().parent_path());
  std::ofstream(plist()) << "x";
  ProgramRun r = agent({"stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Выключено.\n");
  EXPECT_FALSE(fs::exists(plist()));
}

// An agent that holds the instance lock but is no launchd job of the agent's
// (the menu-bar application runs it) is not stopped by a bootout: "stop" says
// where to switch it off and fails.
TEST_F(AgentCommand, StopOfAnAgentThatLaunchdDoesNotRunSaysWhatToDo) {
  fs::create_directories(support());
  const int holder = ::open((support() / "agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The lock belongs to this open descriptor and lasts until it is closed, so the descriptor must
  // stay open while the agent runs. LOCK_NB makes an unexpected conflict fail the test instead of
  // hanging it.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  ProgramRun r = agent({"stop"});
  ::close(holder);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("выберите «Выйти»"));
  for (const auto& call : tools.calls("launchctl")) EXPECT_NE(call.at(1), "bootout");
}

TEST_F(AgentCommand, UninstallRemovesRecordAndLaunchAgentOnly) {
  fs::create_directories(support() / "Chrome");
  for (const char* f : {"device.json", "status.json", "agent.log", "agent.lock"}) std::ofstream(support() / f) << "x";
  ProgramRun r = agent({"uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Удалены настройки и автозапуск. Профиль Chrome остался в " + (support() / "Chrome").string() + "\n");
  EXPECT_FALSE(fs::exists(support() / "device.json"));
  for (const char* f : {"status.json", "agent.log", "agent.lock", "Chrome"}) EXPECT_TRUE(fs::exists(support() / f)) << f;

  r = agent({"uninstall"});  // nothing left to remove is no error
  EXPECT_EQ(r.status, 0);
}

TEST_F(AgentCommand, SelfupdateSwitchedOffReportsNothingUpdated) {
  set("TVX_NO_UPDATE", "1");
  ProgramRun r = agent({"selfupdate"});
  EXPECT_EQ(r.status, 0);
  // An update that is switched off counts as success: nothing updated, no error, status 0.
  EXPECT_EQ(r.out, "обновлено: false ошибка: <nil>\n");
}

TEST_F(AgentCommand, UnknownOrNoCommandOpensTheApp) {
  // Paired and not running: the flow installs the launch agent and says so.
  fs::create_directories(support());
  std::ofstream(support() / "device.json") << R"({"token":"t"})";
  set("TVX_NODIALOG", "1");
  int run = 0;
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Run"}, {"help"}}) {
    // A launchd of its own each time, so that no run waits for the last one's
    // job to drain.
    test::FakeTools own(dir.path() / ("fakes-" + std::to_string(run++)));
    set("TVX_FAKE_DIR", own.dir().string());
    ProgramRun r = agent(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(" уведомление: Tavrix Браузер запущен\n"));
    EXPECT_EQ(own.launchdJobs().size(), 1u);
    EXPECT_TRUE(own.calls("osascript").empty());
  }
}

TEST_F(AgentCommand, LogLinesStartWithLocalDateAndTime) {
  fs::create_directories(support());
  std::ofstream(support() / "device.json") << R"({"token":"t"})";
  set("TVX_NODIALOG", "1");
  ProgramRun r = agent({});
  // Guards the substr and the fixed indexes below. The stamp is "YYYY/MM/DD HH:MM:SS " with its
  // trailing space, 20 characters, which puts separators at 4, 7, 10, 13, 16 and 19.
  ASSERT_GE(r.err.size(), 20u);
  const std::string stamp = r.err.substr(0, 20);
  EXPECT_TRUE(std::isdigit(stamp[0]) && stamp[4] == '/' && stamp[7] == '/' && stamp[10] == ' ' && stamp[13] == ':' &&
              stamp[16] == ':' && stamp[19] == ' ')
      << r.err;
}

}  // namespace
}  // namespace tvx
