// The bundle this build assembles updating itself: the real agent program in a
// copy of the built "Tavrix Browser.app", a real HTTP server with archives made
// by the build's packaging step, unpacked by the agent's own reader, and
// attempts killed in the middle.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/update_bundles.hpp"
#include "tools/testserver/fake_browser.hpp"
#include "tools/testserver/file_server.hpp"
#include "tools/testserver/relay_server.hpp"

// POSIX leaves this declaration to the program. start() walks it to build the child's environment
// by hand.
extern char** environ;

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace ::testing;
using namespace std::chrono_literals;
using test::ProgramRun;
using test::slurp;
using testserver::FileFault;
using testserver::FileServer;

// The tests only read this bundle. SelfUpdate installs a copy of it and publishNewBuild() alters
// another copy, so one test cannot spoil the build for the next.
const fs::path builtBundle = TVX_BUNDLE_DIR;
const fs::path distDir = TVX_DIST_DIR;

// Compares device numbers, because rename(2) cannot cross from one device to another. If either
// path cannot be read the answer is false, the same as for two volumes, so a caller has to know
// beforehand that both paths exist.
bool sameVolume(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The lines of a log without their date and time.
std::vector<std::string> logItems(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  // The stamp is taken to fill exactly 20 characters, its trailing space included. A line of 20
  // characters or fewer is kept whole, while a longer line without a stamp would lose its
  // beginning.
  for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
  return out;
}

// Polls every 20 ms. The condition is tested before the clock, so one that already holds returns
// at once, even with a limit of zero. The steady clock keeps the limit right when the system time
// is changed.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(BuiltBundle, HasTheAgentInsideAndTheApplicationsInformation) {
  EXPECT_EQ(test::bundleVersion(builtBundle), "0.4.1");
  const std::string plist = slurp(builtBundle / "Contents/Info.plist");
  // Each entry holds the key, the line break, the tab and the value, so a change in the plist's
  // layout fails here just as a changed value does.
  for (const char* entry :
       {"<key>CFBundleIdentifier</key>\n\t<string>ai.tavrix.browser</string>",
        "<key>CFBundleExecutable</key>\n\t<string>Tavrix Browser</string>",
        "<key>CFBundlePackageType</key>\n\t<string>APPL</string>",
        "<key>CFBundleShortVersionString</key>\n\t<string>0.4.1</string>",
        "<key>LSMinimumSystemVersion</key>\n\t<string>12.0</string>", "<key>LSUIElement</key>\n\t<true/>"})
    EXPECT_THAT(plist, HasSubstr(entry));
  EXPECT_EQ(slurp(builtBundle / "Contents/PkgInfo"), "APPL????");
  if (TVX_HAS_APP) {
    const fs::path app = builtBundle / "Contents/MacOS/Tavrix Browser";
    EXPECT_TRUE(fs::is_regular_file(app));
    EXPECT_NE(fs::status(app).permissions() & fs::perms::owner_exec, fs::perms::none);
  }
}

TEST(BuiltBundle, IsPackagedWithTheBundleAtTheArchivesTopLevelAndItsDigest) {
  const fs::path zip = distDir / "TavrixBrowser.zip";
  ProgramRun list = test::runProgram({"unzip", "-Z1", zip.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> entries;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) entries.push_back(line);
  // Each() also passes on an empty list. The two Contains() checks below are what fail if the
  // archive lists nothing.
  EXPECT_THAT(entries, Each(StartsWith("Tavrix Browser.app/")));
  EXPECT_THAT(entries, Contains("Tavrix Browser.app/Contents/Resources/agent"));
  EXPECT_THAT(entries, Contains("Tavrix Browser.app/Contents/Info.plist"));
  // The digest file is one line: the hex digest, two spaces, the archive's bare name without a
  // folder, and a line break.
  EXPECT_EQ(slurp(distDir / "TavrixBrowser.zip.sha256"), test::sha256Hex(zip) + "  TavrixBrowser.zip\n");
  EXPECT_EQ(slurp(distDir / "VERSION"), "0.4.1\n");
}

// Members are built in the order they are declared, and that order matters: tools, serve and
// support take their paths from dir, and server takes its folder from serve. Destruction runs the
// other way, so the server goes before the folder it serves from.
class SelfUpdate : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::FakeTools tools{dir.path() / "fakes"};
  fs::path serve = dir.path() / "serve";
  FileServer server{serve, "/app/mac"};
  fs::path installed;
  fs::path support = dir.path() / "support";
  // What the agent's environment must differ in. A name with nullopt is taken out of the inherited
  // environment rather than set to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;

  void SetUp() override {
    installed = test::copyBundle(builtBundle, dir.path() / "Applications");
    fs::create_directories(dir.path() / "home");
    const char* path = std::getenv("PATH");
    // The fakes come first in PATH, so they are found before the system's tools of the same names.
    // The names with nullopt keep settings of the person running the tests from reaching the
    // agent.
    env = {{"HOME", (dir.path() / "home").string()},
           {"PATH", std::string(TVX_FAKES_BIN) + ":" + (path ? path : "/usr/bin:/bin")},
           {"TVX_FAKE_DIR", tools.dir().string()},
           {"TVX_HOME", support.string()},
           {"TVX_UPDATE_BASE", server.url() + "/"},
           {"TVX_API", std::nullopt},
           {"TVX_PARENT", std::nullopt},
           {"TVX_NODIALOG", std::nullopt},
           {"TVX_NO_UPDATE", std::nullopt},
           {"TVX_UPDATE_NORESTART", std::nullopt}};
  }

  // Removes the old entry before adding the new one, since start() passes on each pair it finds
  // and a repeated name would reach the child twice.
  void set(const std::string& name, std::optional<std::string> value) {
    std::erase_if(env, [&](const auto& e) { return e.first == name; });
    env.emplace_back(name, std::move(value));
  }

  // Serves a newer build: this build's bundle whose agent reports version. With
  // a full agent the stand-in hands every other command to this build's agent,
  // which lives beside it in the new bundle; otherwise it only reports the version.
  void publishNewBuild(const std::string& version, bool fullAgent) {
    const fs::path made = dir.path() / "new";
    // A test may publish twice, as the one that goes from 0.4.1 to 0.4.2 does, so what the earlier
    // call made is cleared first.
    fs::remove_all(made);
    const fs::path bundle = test::copyBundle(builtBundle, made);
    const fs::path agent = bundle / "Contents/Resources/agent";
    std::string script = test::versionAgent(version);
    if (fullAgent) {
      // The real program has to move before the script takes its name, because the script runs it
      // from the same folder. Only the answer to "version" is new; the rest of the behaviour is
      // still that of 0.4.1.
      fs::rename(agent, bundle / "Contents/Resources/agent-0.4.1");
      script = "#!/bin/sh\nif [ \"$1\" = version ]; then echo '" + version +
               "'; exit 0; fi\nexec \"$(dirname \"$0\")/agent-0.4.1\" \"$@\"\n";
    }
    // With a full agent the name is already free after the rename and this does nothing; otherwise
    // it removes the copied program.
    fs::remove(agent);
    // The temporary stream closes at the end of this statement, so the script is completely on
    // disk before it is packaged.
    std::ofstream(agent) << script;
    fs::permissions(agent, fs::perms::owner_all);
    test::packageBundle(bundle, serve, version);
  }

  fs::path agentPath() const { return installed / "Contents/Resources/agent"; }
  fs::path staging() const { return installed.string() + ".update"; }

  // An empty program means the installed bundle's agent. Another path lets a test start the agent
  // through a link or from outside a bundle.
  ProgramRun run(std::vector<std::string> args, const fs::path& program = {}) {
    args.insert(args.begin(), (program.empty() ? agentPath() : program).string());
    return test::runProgram(args, env);
  }

  // Starts the agent without waiting; its output goes to files in dir. With
  // input, its standard input is a pipe whose writing end comes back there.
  pid_t start(const std::vector<std::string>& args, int* input = nullptr) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), agentPath().string());
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // Inherited variables that env names are left out here, whether env replaces or removes
      // them. The loop below then adds only those with a value.
      if (std::ranges::none_of(env, [&](const auto& kv) { return kv.first == name; })) envs.push_back(entry);
    }
    for (const auto& [k, v] : env)
      if (v) envs.push_back(k + "=" + *v);
    // These arrays point into the strings of argv and envs, so neither vector may change from here
    // until the spawn.
    std::vector<char*> cargs, cenv;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    // Both ends close on exec, and only the copy made as descriptor 0 stays open in the child. The
    // child therefore holds no writing end of its own and sees the end of input once the test
    // closes its end. If the pipe cannot be made, input keeps the caller's value and the child
    // reads /dev/null.
    if (input != nullptr && ::pipe2(fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
      *input = fds[1];
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, (dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns an error number and may leave pid undefined on failure, so it is set
    // back to -1 for the callers' ASSERT_GT.
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargs.data(), cenv.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[0] >= 0) ::close(fds[0]);
    return pid;
  }

  // SIGKILL cannot be caught, so the agent gets no chance to tidy up, which is what the tests of
  // broken attempts need. The wait then collects the process, so it has ended by the time the
  // files are examined.
  static int kill9(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

TEST_F(SelfUpdate, ABundleBuiltHereUpdatesItselfToANewerBuild) {
  publishNewBuild("0.4.2", true);
  // Started through a link, as a person might: the bundle is found all the same.
  fs::create_directories(dir.path() / "bin");
  fs::create_symlink(agentPath(), dir.path() / "bin/agent");

  ProgramRun r = run({"selfupdate"}, dir.path() / "bin/agent");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "обновлено: true ошибка: <nil>\n");
  EXPECT_THAT(logItems(r.err),
              ElementsAre("есть новая версия 0.4.2 — обновляю " + installed.string(), "обновлено: 0.4.1 → 0.4.2",
                          "уведомление: Tavrix Браузер обновлён до версии 0.4.2"));

  EXPECT_EQ(test::bundleVersion(installed), "0.4.2");
  EXPECT_EQ(test::bundleVersion(support / "previous-app"), "0.4.1");
  EXPECT_EQ(slurp(support / "previous-app/Contents/Info.plist"), slurp(builtBundle / "Contents/Info.plist"));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(tools.calls("ditto").empty());  // the agent unpacks by itself
  // The tools an update runs are the system's, by their own paths (absent
  // here): never the stand-ins first on PATH.
  EXPECT_TRUE(tools.calls("xattr").empty());
  EXPECT_TRUE(tools.calls("codesign").empty());
  const auto shown = tools.calls("osascript");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_THAT(shown[0], Contains(HasSubstr("display notification \"Tavrix Браузер обновлён до версии 0.4.2\"")));

  // The new agent runs this build's program for everything else, from its new place.
  ProgramRun again = run({"selfupdate"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(test::bundleVersion(installed), "0.4.2");
  EXPECT_EQ(test::bundleVersion(support / "previous-app"), "0.4.2");
}

TEST_F(SelfUpdate, AFailureIsPrintedLoggedAndEndsWithStatus1) {
  publishNewBuild("0.4.2", false);
  // Only the version request fails; the archive is still served. The expected error is the address
  // asked for followed by ": HTTP 404", and the same text must appear in the output and in the
  // log.
  server.fault("/VERSION", [] {
    FileFault f;
    f.status = 404;
    return f;
  }());
  ProgramRun r = run({"selfupdate"});
  const std::string error = server.url() + "/VERSION: HTTP 404";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "обновлено: false ошибка: " + error + "\n");
  EXPECT_THAT(logItems(r.err), ElementsAre("обновление не удалось, работаю на 0.4.1: " + error));
  EXPECT_EQ(test::bundleVersion(installed), "0.4.1");
}

TEST_F(SelfUpdate, NothingNewerOrSwitchedOffReportsNothingUpdated) {
  publishNewBuild("0.4.1", false);
  ProgramRun same = run({"selfupdate"});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "обновлено: false ошибка: <nil>\n");
  EXPECT_EQ(same.err, "");

  publishNewBuild("0.4.2", false);
  set("TVX_NO_UPDATE", "1");
  // Counted after the first run and before the second. An equal count afterwards shows that the
  // switched-off agent did not even ask, rather than asking and ignoring the answer.
  const auto asked = server.requested().size();
  ProgramRun off = run({"selfupdate"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "обновлено: false ошибка: <nil>\n");
  EXPECT_EQ(server.requested().size(), asked);
  EXPECT_EQ(test::bundleVersion(installed), "0.4.1");
}

TEST_F(SelfUpdate, AnAgentOutsideABundleHasNothingToUpdate) {
  publishNewBuild("0.4.2", false);
  ProgramRun r = run({"selfupdate"}, TVX_AGENT_BINARY);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "обновлено: false ошибка: агент запущен не из приложения — обновлять нечего\n");
}

TEST_F(SelfUpdate, AnAttemptKilledDuringTheDownloadIsClearedByTheNext) {
  publishNewBuild("0.4.2", false);
  FileFault held;
  // Half the archive is sent and the connection is then held: of 10,000 bytes, 5,000 go out. The
  // agent is left waiting in mid-download for as long as the test needs.
  held.cutAfter = fs::file_size(serve / "TavrixBrowser.zip") / 2;
  held.hold = true;
  server.fault("/TavrixBrowser.zip", held);

  const pid_t pid = start({"selfupdate"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(server.waitHeld(30s));
  // The server holding back says nothing about what the agent has written yet, so the kill also
  // waits until part of the archive is on disk.
  ASSERT_TRUE(waitFor([&] { return fs::exists(staging() / "app.zip") && fs::file_size(staging() / "app.zip") > 0; }));
  kill9(pid);
  EXPECT_EQ(test::bundleVersion(installed), "0.4.1");
  EXPECT_TRUE(fs::exists(staging()));

  // Without this the second attempt would be held at the same point.
  server.clearFaults();
  ProgramRun next = run({"selfupdate"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, "обновлено: true ошибка: <nil>\n");
  EXPECT_EQ(test::bundleVersion(installed), "0.4.2");
  EXPECT_EQ(test::bundleVersion(support / "previous-app"), "0.4.1");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(SelfUpdate, AnAttemptKilledWhileTheOldBundleGoesAsideLeavesAWorkingBundle) {
  // The old bundle reaches a support folder on another volume through mv; a mv
  // that never ends holds the attempt there.
  if (!fs::is_directory("/dev/shm") || sameVolume("/dev/shm", dir.path()))
    GTEST_SKIP() << "no second volume here";
  const fs::path elsewhere = fs::path("/dev/shm") / dir.path().filename();
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{elsewhere};
  support = elsewhere / "Tavrix";
  set("TVX_HOME", support.string());
  publishNewBuild("0.4.2", true);

  // The agent program with its mv pointed at one that never ends.
  const fs::path slow = dir.path() / "slow-mv";
  std::ofstream(slow) << "#!/bin/sh\ncase \"$2\" in */previous-app) echo $$ > '" << (dir.path() / "mv.pid").string()
                      << "'; exec sleep 600;; esac\nexec /bin/mv \"$@\"\n";
  fs::permissions(slow, fs::perms::owner_all);
  fs::copy_file(TVX_FAST_AGENT, agentPath(), fs::copy_options::overwrite_existing);

  const pid_t pid = start({"--mv=" + slow.string(), "selfupdate"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitFor([&] { return !slurp(dir.path() / "mv.pid").empty(); }, 60s)) << slurp(dir.path() / "err");
  kill9(pid);
  const pid_t mv = std::stoi(slurp(dir.path() / "mv.pid"));
  ::kill(mv, SIGKILL);

  // Killed half-way through the swap, yet a working bundle is in place.
  EXPECT_EQ(test::bundleVersion(installed), "0.4.2");
  EXPECT_TRUE(fs::exists(staging()));

  ProgramRun next = run({"selfupdate"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(test::bundleVersion(installed), "0.4.2");
  EXPECT_EQ(test::bundleVersion(support / "previous-app"), "0.4.2");
  EXPECT_FALSE(fs::exists(staging()));
}

// Prepares a paired agent for the "run" command. The base SetUp() must come first, as it fills env
// and installs the bundle, but it only names the support folder, which is created here. The new
// build needs no full agent, because these tests watch the old process that is already running.
class RunLoopUpdate : public SelfUpdate {
 protected:
  void SetUp() override {
    SelfUpdate::SetUp();
    fs::create_directories(support);
    // Paired with a relay that is not there: the loop checks for updates first.
    std::ofstream(support / "device.json") << R"({"token":"t","relay":"ws://127.0.0.1:1","name":"Mac"})";
    publishNewBuild("0.4.2", false);
  }
};

TEST_F(RunLoopUpdate, UnderLaunchdTheAgentEndsWithStatus1AfterTheUpdate) {
  ProgramRun r = run({"run"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(logItems(r.err), Contains("обновлено: 0.4.1 → 0.4.2"));
  // A failed connection would log this line, so its absence shows that the update ended the agent
  // before it got that far.
  EXPECT_THAT(logItems(r.err), Not(Contains(StartsWith("нет связи:"))));
  EXPECT_EQ(test::bundleVersion(installed), "0.4.2");
  EXPECT_TRUE(tools.calls("open").empty());
}

TEST_F(RunLoopUpdate, WithNoRestartTheOldAgentGoesOnConnecting) {
  set("TVX_UPDATE_NORESTART", "1");
  const pid_t pid = start({"run"});
  ASSERT_GT(pid, 0);
  const bool connecting = waitFor([&] {
    const auto items = logItems(slurp(dir.path() / "err"));
    return std::ranges::any_of(items, [](const std::string& l) { return l.starts_with("нет связи:"); });
  });
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs. This is read before kill9(), and
  // the assertions come after it, so a failing one leaves no agent behind.
  const bool stillRunning = ::waitpid(pid, &status, WNOHANG) == 0;
  kill9(pid);
  ASSERT_TRUE(connecting) << slurp(dir.path() / "err");
  EXPECT_TRUE(stillRunning);
  EXPECT_THAT(logItems(slurp(dir.path() / "err")), Contains("обновлено: 0.4.1 → 0.4.2"));
  EXPECT_EQ(test::bundleVersion(installed), "0.4.2");
}

// Under the menu-bar application the agent ends with status 1 at once, asking
// nothing of anyone: no Apple event to quit the application, no open. The
// application relaunches itself when it sees its bundle replaced.
TEST_F(RunLoopUpdate, UnderTheApplicationTheAgentEndsWithStatus1AndSendsNoAppleEvent) {
  // This replaces the installed 0.4.1 agent with the same program on short restart delays, so a
  // wrong attempt to restart the application would show up quickly.
  fs::copy_file(TVX_FAST_AGENT, agentPath(), fs::copy_options::overwrite_existing);
  set("TVX_PARENT", "1");
  // The test keeps the writing end open until the agent has ended, so the exit cannot come from
  // its input closing.
  int input = -1;
  const pid_t pid = start({"run"}, &input);
  ASSERT_GT(pid, 0);
  ASSERT_GE(input, 0);
  // If the wait fails this stays -1, which WIFEXITED does not accept as a normal exit, so the
  // check below fails.
  int status = -1;
  ::waitpid(pid, &status, 0);
  ::close(input);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(test::bundleVersion(installed), "0.4.2");
  EXPECT_THAT(logItems(slurp(dir.path() / "err")), Contains("обновлено: 0.4.1 → 0.4.2"));
  EXPECT_TRUE(tools.calls("open").empty());
  // at() throws when a call has fewer than three words, so a call of another shape fails the test
  // instead of slipping past it.
  for (const auto& call : tools.calls("osascript")) EXPECT_THAT(call.at(2), Not(HasSubstr("tell application")));
}

// An update found while a session is open (tunnels outlive the control
// connection, and the check runs between two connections): the new version is
// installed, the old agent goes on serving the open session and the relay,
// checks for no further update, and ends with status 1 only once the session
// has ended.
TEST_F(SelfUpdate, AnOpenSessionIsNotCutByTheRestartAfterAnUpdate) {
  testserver::RelayServer relay;
  testserver::FakeBrowser browser;
  browser.writePortFile(support / "Chrome");
  std::ofstream(support / "device.json") << nlohmann::json{{"token", "t"}, {"relay", relay.url()}, {"name", "Mac"}};
  publishNewBuild("0.4.1", false);  // nothing newer yet
  fs::copy_file(TVX_FAST_AGENT, agentPath(), fs::copy_options::overwrite_existing);
  const pid_t pid = start({"--update-interval=100", "run"});
  ASSERT_GT(pid, 0);
  struct Ender {  // ends the agent on any way out of the test
    pid_t pid;
    ~Ender() {
      if (pid > 0) kill9(pid);
    }
  } ender{pid};
  const auto err = [&] { return slurp(dir.path() / "err"); };
  const auto status = [&] { return nlohmann::json::parse(slurp(support / "status.json"), nullptr, false); };
  const auto online = [&]() -> std::shared_ptr<testserver::WsPeer> {
    auto peer = relay.nextControl();
    if (!peer) return nullptr;
    peer->send(R"({"op":"hello"})");
    if (!waitFor([&] { return status().value("state", "") == "online"; }, 10s)) return nullptr;
    return peer;
  };
  auto peer = online();
  ASSERT_TRUE(peer) << err();
  peer->send(R"({"op":"open","cid":"s1"})");
  auto data = relay.nextData();
  ASSERT_TRUE(data) << err();
  ASSERT_TRUE(waitFor([&] { return status().value("sessions", 0) == 1; }, 10s)) << err();

  publishNewBuild("0.4.2", false);
  std::this_thread::sleep_for(150ms);  // past the interval between checks
  peer->drop();
  peer = online();
  ASSERT_TRUE(peer) << err();
  EXPECT_EQ(test::bundleVersion(installed), "0.4.2");
  EXPECT_THAT(logItems(err()), Contains("обновлено: 0.4.1 → 0.4.2"));
  EXPECT_THAT(logItems(err()), Contains("перезапуск в новую версию — когда закончатся открытые сеансы (1), "
                                        "но не позже чем через 30 мин"));
  // A command, which the tunnel's guard passes on to the browser.
  const std::string command = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"'after the update'"}})";
  data->send(command);
  const auto echoed = data->receive();
  ASSERT_TRUE(echoed) << err();
  EXPECT_EQ(echoed->data, command);

  // Another connection, and no other check: the update waits for its restart.
  const auto versionAsked = [&] { return std::ranges::count(server.requested(), "/app/mac/VERSION"); };
  const auto asked = versionAsked();
  std::this_thread::sleep_for(150ms);
  peer->drop();
  peer = online();
  ASSERT_TRUE(peer) << err();
  EXPECT_EQ(versionAsked(), asked);
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0) << "still running";

  data->drop();
  ASSERT_TRUE(waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 10s)) << err();
  ender.pid = 0;  // reaped
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  const auto items = logItems(err());
  ASSERT_FALSE(items.empty());
  EXPECT_THAT(items, Contains("сеанс s1 закрыт"));
  EXPECT_EQ(items.back(), "сеансы закончились — перезапуск в новую версию");
}

}  // namespace
}  // namespace tvx
