/*
 * Checks how the agent becomes a launchd job and how it leaves again, from the plist text up to
 * the dialogs shown when it is opened without a command. The text functions are tested alone; the
 * rest runs in an AgentSandbox, whose process() carries the settings and whose tools() records
 * launchctl, osascript and open calls and keeps the list of jobs. The fixtures build on one
 * another: a fake start path first, then either the application's own login item under the same
 * label, or pairing dialogs and a held agent lock. The start path has to be set before installing,
 * because the plist is built from it. Results are read back from files, recorded calls, jobs and
 * log lines.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent/device.hpp"
#include "agent/launchd.hpp"
#include "agent/settings.hpp"
#include "common/sys/app_place.hpp"
#include "common/text/plist.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sandbox.hpp"
#include "tools/testserver/http_server.hpp"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AgentSandbox;
using test::DialogAnswer;
using test::modeOf;
using test::slurp;
using testserver::CannedReply;
using testserver::HttpServer;
using testserver::RecordedRequest;
using Call = std::vector<std::string>;
using ::testing::HasSubstr;

const std::string uid = std::to_string(::getuid());
// Built from uid, so it has to stay below it. print and bootout take this full name, while
// bootstrap takes just the "gui/<uid>" part and a plist path. For user 501 it reads
// gui/501/ai.tavrix.browser.
const std::string target = "gui/" + uid + "/ai.tavrix.browser";

// Compared whole, so a changed key, order or line break shows up here. SuccessfulExit false under
// KeepAlive makes launchd restart the job after a failing exit and leave it alone after a clean
// one. The one log path serves both output streams.
TEST(PropertyList, LineForLine) {
  EXPECT_EQ(plistText("/Applications/Tavrix Browser.app/Contents/Resources/agent", "/Users/a/agent.log"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>Label</key><string>ai.tavrix.browser</string>\n"
            "<key>ProgramArguments</key><array><string>/Applications/Tavrix Browser.app/Contents/Resources/agent"
            "</string><string>run</string></array>\n"
            "<key>RunAtLoad</key><true/>\n"
            "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
            "<key>ProcessType</key><string>Interactive</string>\n"
            "<key>StandardOutPath</key><string>/Users/a/agent.log</string>\n"
            "<key>StandardErrorPath</key><string>/Users/a/agent.log</string>\n"
            "</dict></plist>");
}

TEST(PropertyList, PathsAreEscapedForXml) {
  const std::string text = plistText("/Apps/R&D <new>/agent", "/log&<>");
  // Each character is escaped once: "&" gives "&amp;", and "<" gives "&lt;" rather than
  // "&amp;lt;". Left raw, either would break the XML.
  EXPECT_THAT(text, HasSubstr("<string>/Apps/R&amp;D &lt;new&gt;/agent</string>"));
  EXPECT_THAT(text, HasSubstr("<key>StandardOutPath</key><string>/log&amp;&lt;&gt;</string>"));
}

TEST(JobDescription, TheJobsOwnFieldsAreRead) {
  // The endpoints block has a state and a program of its own, one level deeper. A parser that
  // matched keys without regard to nesting would end with "inactive" and "elsewhere" instead of
  // the job's values.
  const std::string printed =
      "gui/501/ai.tavrix.browser = {\n"
      "\tactive count = 1\n"
      "\tpath = /Users/a/Library/LaunchAgents/ai.tavrix.browser.plist\n"
      "\ttype = LaunchAgent\n"
      "\tstate = running\n\n"
      "\tprogram = /Applications/Tavrix Browser.app/Contents/Resources/agent\n"
      "\targuments = {\n"
      "\t\t/Applications/Tavrix Browser.app/Contents/Resources/agent\n"
      "\t\trun\n"
      "\t}\n\n"
      "\tendpoints = {\n"
      "\t\t\"x\" = {\n"
      "\t\t\tstate = inactive\n"
      "\t\t\tprogram = elsewhere\n"
      "\t\t}\n"
      "\t}\n"
      "\tpid = 123\n"
      "}\n";
  const auto job = parseJobDescription(printed);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->program, "/Applications/Tavrix Browser.app/Contents/Resources/agent");
  // The closing brace ends the list, so the lines after it do not become arguments.
  EXPECT_EQ(job->arguments, (std::vector<std::string>{job->program, "run"}));
  EXPECT_TRUE(job->running);
  EXPECT_TRUE(job->runsAgent());

  // The application's job under the same label: its program gets no "run" argument, and that is
  // what makes runsAgent() false. "not running" must not pass for "running" either.
  const auto app = parseJobDescription(
      "gui/501/ai.tavrix.browser = {\n\tstate = not running\n\tprogram = /A/Tavrix Browser\n"
      "\targuments = {\n\t\t/A/Tavrix Browser\n\t}\n}\n");
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->running);
  EXPECT_FALSE(app->runsAgent());
  // A state alone does not describe a job; without program and arguments there is no result, as
  // with empty text.
  EXPECT_FALSE(parseJobDescription("gui/501/ai.tavrix.browser = {\n\tstate = running\n}\n"));
  EXPECT_FALSE(parseJobDescription(""));
}

// Base of the fixtures below. GoogleTest builds a new object for each test, so files, recorded
// calls and jobs do not carry over from one test to the next.
class LaunchAgent : public ::testing::Test {
 protected:
  AgentSandbox box;
  fs::path bin() const { return box.home() / "Apps"; }

  // Puts an executable "agent" in a folder and pretends this process started as it.
  fs::path startedAs(const std::string& argv0, const fs::path& startDir) {
    // Changes just the two fields the own path is worked out from and keeps the rest of the
    // sandbox's settings. No file is created here; that is left to makeAgentFile().
    Settings s = box.process().settings;
    s.argv0 = argv0;
    s.startDir = startDir;
    box.process().settings = s;
    return startDir;
  }
  fs::path makeAgentFile() {
    fs::create_directories(bin());
    const fs::path exe = bin() / "agent";
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // mode changes. A file made this way has no execute bit until the next line sets it.
    std::ofstream(exe) << "#!/bin/sh\n";
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
  }
};

// Four ways of being started lead to the same file. The comparison with exe.string() also relies
// on the sandbox's home having no links in its own path.
TEST_F(LaunchAgent, OwnPathIsMadeAbsoluteAndLinksResolved) {
  const fs::path exe = makeAgentFile();
  startedAs("./agent", bin());
  EXPECT_EQ(ownExecutablePath(box.process().settings).value(), exe.string());

  // Relative to another start folder, and with a ".." that has to be folded away for the strings
  // to match.
  startedAs("Apps/../Apps/agent", box.home());
  EXPECT_EQ(ownExecutablePath(box.process().settings).value(), exe.string());

  fs::create_directories(box.home() / "links");
  fs::create_symlink(exe, box.home() / "links" / "tvx");
  // The start folder "/" cannot help here: the absolute link has to be followed to its target.
  startedAs((box.home() / "links" / "tvx").string(), "/");
  EXPECT_EQ(ownExecutablePath(box.process().settings).value(), exe.string());

  // A name without a slash is looked up in PATH, as a shell does. The variable is set this late so
  // that the cases above do not depend on it.
  test::ScopedEnv path("PATH", bin().string());
  startedAs("agent", "/");
  EXPECT_EQ(ownExecutablePath(box.process().settings).value(), exe.string());
}

TEST_F(LaunchAgent, UnknownOwnPathIsAnErrorAndNothingIsWritten) {
  // The folder "gone" does not exist, so the path cannot be resolved. Installing has to find that
  // out before its first side effect, hence neither a plist nor even a print call.
  startedAs("./gone/agent", box.home());
  auto installed = installAgent(box.process());
  ASSERT_FALSE(installed);
  EXPECT_FALSE(fs::exists(plistPath(box.process().settings)));
  EXPECT_TRUE(box.tools().calls("launchctl").empty());
}

TEST_F(LaunchAgent, InstallWritesThePlistAndLoadsTheJob) {
  const fs::path exe = makeAgentFile();
  startedAs("./agent", bin());
  ASSERT_TRUE(installAgent(box.process()));
  const fs::path plist = plistPath(box.process().settings);
  EXPECT_EQ(plist, box.home() / "Library/LaunchAgents/ai.tavrix.browser.plist");
  EXPECT_EQ(slurp(plist), plistText(exe.string(), (box.support() / "agent.log").string()));
  // launchd refuses a job file that group or others may write, so the mode is fixed and must not
  // follow the umask.
  EXPECT_EQ(modeOf(plist), 0644u);
  EXPECT_EQ(modeOf(plist.parent_path()), 0755u);
  // Nothing loaded yet, so nothing to boot out.
  EXPECT_EQ(box.tools().calls(), (std::vector<Call>{{"launchctl", "print", target},
                                                    {"launchctl", "bootstrap", "gui/" + uid, plist.string()}}));
  const auto jobs = box.tools().launchdJobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The job list comes from the tools, not from the agent, so this shows that the written plist
  // can be loaded and yields the right command.
  EXPECT_EQ(jobs[0].arguments, (std::vector<std::string>{exe.string(), "run"}));
}

// launchd lets go of a label only some time after "bootout" has returned; a
// bootstrap before that fails with 5. Installing again (pairing again while the
// launch agent runs) waits for the label, and ends with the job loaded.
TEST_F(LaunchAgent, InstallingAgainReplacesTheJobOnceTheOldOneHasDrained) {
  makeAgentFile();
  startedAs("./agent", bin());
  ASSERT_TRUE(installAgent(box.process()));
  auto again = installAgent(box.process());  // through one drain (3 s)
  ASSERT_TRUE(again) << again.error().text;
  const auto calls = box.tools().calls("launchctl");
  // The first install finds the label free and boots nothing out, so the single bootout belongs to
  // the second.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Call{"launchctl", "bootout", target}), 1);
  const auto jobs = box.tools().launchdJobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The one job left is the new one; the old one would still be marked as draining.
  EXPECT_FALSE(jobs[0].draining);
}

TEST_F(LaunchAgent, ALabelThatStaysTakenFailsWithLaunchctlsOwnMessage) {
  makeAgentFile();
  startedAs("./agent", bin());
  // The label stays taken for 3 s, but the agent may wait only 300 ms, so the second install gives
  // up long before the label is free. The first is not affected, as nothing holds the label yet.
  box.tools().setLaunchdDrain(3s);
  box.process().timings.launchdDrainLimit = 300ms;
  ASSERT_TRUE(installAgent(box.process()));
  auto installed = installAgent(box.process());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "exit status 5: Bootstrap failed: 5: Input/output error");
  // The plist is written before the job is loaded and is not rolled back, so launchd can still
  // pick it up from LaunchAgents at the next login.
  EXPECT_TRUE(fs::exists(plistPath(box.process().settings)));
}

// Since macOS 13 the user can switch the job off under Login Items ("Allow in
// the Background"): the file stays, and launchctl answers only "5:
// Input/output error", as for a label still taken. With nothing under the
// label, the agent says what happened and where to switch it on.
TEST_F(LaunchAgent, ALabelSwitchedOffInSystemSettingsSaysWhereToSwitchItOn) {
  makeAgentFile();
  startedAs("./agent", bin());
  box.tools().switchOffInSystemSettings("ai.tavrix.browser");
  auto installed = installAgent(box.process());
  ASSERT_FALSE(installed);
  // The code lets a caller recognise this case without comparing the message, which is meant for
  // the user.
  EXPECT_EQ(installed.error().code, jobSwitchedOff);
  EXPECT_EQ(installed.error().text,
            "macOS не даёт Tavrix работать в фоне. Откройте Системные настройки › Основные › Объекты входа, "
            "включите Tavrix в разделе «Разрешить в фоновом режиме» и откройте Tavrix Браузер ещё раз");
  EXPECT_TRUE(fs::exists(plistPath(box.process().settings)));
  // An empty list is what sets this case apart from the previous test, where the old job still
  // sits under the label.
  EXPECT_TRUE(box.tools().launchdJobs().empty());
}

TEST_F(LaunchAgent, MissingLaunchctlIsAnErrorAndThePlistStays) {
  makeAgentFile();
  startedAs("./agent", bin());
  // Removed after the start path is set: the path still resolves and the plist is written, and the
  // first step to fail is running launchctl.
  box.tools().remove("launchctl");
  auto installed = installAgent(box.process());
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().text, HasSubstr("launchctl"));
  EXPECT_TRUE(fs::exists(plistPath(box.process().settings)));
}

TEST_F(LaunchAgent, UnwritablePlistFolderFailsBeforeLoading) {
  makeAgentFile();
  startedAs("./agent", bin());
  // A regular file named Library keeps the folders below it from being created, so writing the
  // plist fails. The error names the plist, and loading is not attempted.
  std::ofstream(box.home() / "Library") << "a file where a folder belongs";
  auto installed = installAgent(box.process());
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().text, HasSubstr("ai.tavrix.browser.plist"));
  EXPECT_TRUE(box.tools().launchdJobs().empty());
}

TEST_F(LaunchAgent, APathWithAControlCharacterIsRefusedAndNothingIsWritten) {
  // In the program's path.
  const fs::path odd = box.home() / "Apps\x01";
  fs::create_directories(odd);
  // makeAgentFile() also leaves a good copy in bin(), which the second half of the test starts
  // from.
  fs::copy_file(makeAgentFile(), odd / "agent");
  startedAs("./agent", odd);
  auto installed = installAgent(box.process());
  ASSERT_FALSE(installed);
  // The message shows the byte 0x01 as the four characters \x01, so the control character itself
  // does not reach a terminal or log.
  EXPECT_EQ(installed.error().text,
            "путь с управляющими символами не записать для launchd: \"" + box.home().string() + "/Apps\\x01/agent\"");
  // In the log's path (the support folder).
  startedAs("./agent", bin());
  Settings s = box.process().settings;
  // The program's path is fine this time; the newline comes in through the support folder, where
  // agent.log lives. It too is shown escaped, as a backslash and an "n".
  s.supportDir = box.home() / "Tavrix\nforged";
  box.process().settings = s;
  installed = installAgent(box.process());
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().text, HasSubstr("Tavrix\\nforged/agent.log"));
  // Checked once for both attempts: each path has to be refused before the plist is written.
  EXPECT_FALSE(fs::exists(plistPath(box.process().settings)));
  EXPECT_TRUE(box.tools().calls("launchctl").empty());
}

// An agent run from Gatekeeper's temporary copy of a download would leave a
// job that points at nothing after the next login.
TEST_F(LaunchAgent, ATranslocatedProgramInstallsNoJob) {
  // The sandbox is an ordinary writable folder, so it is the AppTranslocation component in the
  // path that gives the copy away.
  const fs::path copy = box.home() / "var/folders/xy/T/AppTranslocation/5F0A/d/Tavrix Browser.app/Contents/Resources";
  fs::create_directories(copy);
  fs::copy_file(makeAgentFile(), copy / "agent");
  startedAs("./agent", copy);
  auto installed = installAgent(box.process());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "программа открыта из временной папки (" + (copy / "agent").string() +
                                        "): перенесите Tavrix Browser в папку «Программы» и откройте его оттуда");
  EXPECT_FALSE(fs::exists(plistPath(box.process().settings)));
  EXPECT_TRUE(box.tools().calls("launchctl").empty());
}

TEST(AppPlaceTest, TranslocatedOrReadOnlyIsTemporary) {
  struct Case {
    fs::path path;
    // Handed in rather than looked up, so the table needs no mounted disk image.
    bool readOnlyVolume;
    AppPlace place;
  };
  // Translocation wins over a read-only volume when both hold, and is recognised without it as
  // well. The component has to match whole: "AppTranslocationNotes" is an ordinary folder.
  const Case cases[] = {
      {"/Applications/Tavrix Browser.app/Contents/Resources/agent", false, AppPlace::lasting},
      {"/private/var/folders/ab/cd/T/AppTranslocation/1D2E/d/Tavrix Browser.app/Contents/MacOS/Tavrix Browser",
       true, AppPlace::translocated},
      {"/private/var/folders/ab/cd/T/AppTranslocation/1D2E/d/Tavrix Browser.app", false, AppPlace::translocated},
      {"/Volumes/Tavrix Browser/Tavrix Browser.app/Contents/MacOS/Tavrix Browser", true, AppPlace::readOnlyVolume},
      {"/Users/a/AppTranslocationNotes/Tavrix Browser.app", false, AppPlace::lasting},
      {"/Users/a/Downloads/Tavrix Browser.app", false, AppPlace::lasting},
  };
  for (const auto& c : cases) EXPECT_EQ(appPlace(c.path, c.readOnlyVolume), c.place) << c.path;
  // A place that cannot be examined counts as lasting.
  EXPECT_EQ(appPlace("/nonexistent/Tavrix Browser.app"), AppPlace::lasting);
  EXPECT_EQ(appPlace(fs::temp_directory_path()), AppPlace::lasting);
}

// A job booted out and still draining (launchd takes 3 to 5 s).
bool bootedOut(const test::FakeTools& tools) {
  // True both while the old job drains and once it is gone, since a test cannot know which of the
  // two it will see. A single job that is not draining gives false.
  const auto jobs = tools.launchdJobs();
  return jobs.empty() || (jobs.size() == 1 && jobs[0].draining);
}

TEST_F(LaunchAgent, UninstallRemovesTheAgentsPlistAndJob) {
  makeAgentFile();
  startedAs("./agent", bin());
  ASSERT_TRUE(installAgent(box.process()));
  uninstallAgent(box.process());
  EXPECT_FALSE(fs::exists(plistPath(box.process().settings)));
  // uninstallAgent() may return before its bootout has been recorded, so the fourth call is waited
  // for; looking at the last call sooner could find the print.
  ASSERT_TRUE(box.tools().waitForCalls("launchctl", 4));  // print, bootstrap, print, bootout
  EXPECT_EQ(box.tools().calls("launchctl").back(), (Call{"launchctl", "bootout", target}));
  EXPECT_TRUE(test::eventually([&] { return bootedOut(box.tools()); }));
}

TEST_F(LaunchAgent, UninstallWithNothingLoadedOnlyLooks) {
  // Nothing loaded and no file: nothing to boot out, nothing reported.
  uninstallAgent(box.process());
  // The whole record is compared, whatever the tool, so a dialog or a bootout would fail the test
  // too.
  EXPECT_EQ(box.tools().calls(), (std::vector<Call>{{"launchctl", "print", target}}));
}

TEST_F(LaunchAgent, UnreadablePlistIsRemovedToo) {
  fs::create_directories(plistPath(box.process().settings).parent_path());
  // No program arguments can be read from this text, so the file cannot be taken for the
  // application's. Uninstalling then removes it, unlike the login item in the fixture below.
  std::ofstream(plistPath(box.process().settings)) << "x";
  uninstallAgent(box.process());
  EXPECT_FALSE(fs::exists(plistPath(box.process().settings)));
}

// --- the application's login item under the same label -----------------------

class ApplicationLoginItem : public LaunchAgent {
 protected:
  fs::path appExe;
  // Puts the application's job in place before the test body runs. Its label equals the agent's,
  // so only the arguments tell the two apart: the application's path alone, against the agent's
  // path and "run".
  void SetUp() override {
    makeAgentFile();
    startedAs("./agent", bin());
    // What the application writes for start at login, loaded at login.
    appExe = box.home() / "Applications/Tavrix Browser.app/Contents/MacOS/Tavrix Browser";
    const fs::path plist = plistPath(box.process().settings);
    fs::create_directories(plist.parent_path());
    PlistWriter login(PlistWriter::Layout::indented);
    login.key("Label").string("ai.tavrix.browser");
    login.key("ProgramArguments").beginArray().string(appExe.string()).endArray();
    login.key("RunAtLoad").boolean(true);
    std::ofstream(plist) << login.finish();
    // Started directly and not through installAgent(), yet it lands in the same job list. A fatal
    // failure in SetUp makes GoogleTest skip the test body, so no test runs without the job.
    ASSERT_EQ(test::runProgram({"launchctl", "bootstrap", "gui/" + uid, plist.string()}, {}).status, 0);
    loginItem = slurp(plist);
  }
  // The exact bytes of the file, so that the tests can tell an untouched plist from one rewritten
  // with the same meaning.
  std::string loginItem;
};

TEST_F(ApplicationLoginItem, ItsArgumentsReadBack) {
  EXPECT_EQ(plistProgramArguments(loginItem), std::vector<std::string>{appExe.string()});
  // A round trip: "&" is written as "&amp;" and has to come back as "&".
  EXPECT_EQ(plistProgramArguments(plistText("/A & B/agent", "/log")),
            (std::vector<std::string>{"/A & B/agent", "run"}));
  // A missing key gives no value at all, which is not the same as an empty list.
  EXPECT_EQ(plistProgramArguments("<plist><dict><key>Label</key></dict></plist>"), std::nullopt);
}

TEST_F(ApplicationLoginItem, UninstallLeavesTheApplicationsJobAndFile) {
  uninstallAgent(box.process());
  std::this_thread::sleep_for(300ms);  // time for a bootout to arrive, were one started
  EXPECT_EQ(slurp(plistPath(box.process().settings)), loginItem);
  const auto jobs = box.tools().launchdJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].arguments, std::vector<std::string>{appExe.string()});
  EXPECT_FALSE(jobs[0].draining);
  // Element 0 is the tool and element 1 its subcommand. Looking with print is allowed; a bootout
  // would stop the application's job.
  for (const auto& call : box.tools().calls("launchctl")) EXPECT_NE(call.at(1), "bootout");
}

TEST_F(ApplicationLoginItem, InstallLeavesTheApplicationsJobAndFile) {
  // Finding the application's job counts as success: install returns no error and replaces neither
  // file nor job.
  ASSERT_TRUE(installAgent(box.process()));
  EXPECT_EQ(slurp(plistPath(box.process().settings)), loginItem);
  ASSERT_EQ(box.tools().launchdJobs().size(), 1u);
  EXPECT_EQ(box.tools().launchdJobs()[0].arguments, std::vector<std::string>{appExe.string()});
}

// --- opening the agent without a command -------------------------------------

class AppOpen : public LaunchAgent {
 protected:
  void SetUp() override {
    makeAgentFile();
    startedAs("./agent", bin());
    // The name turns up twice later: as "name" in the pairing request and in the text that says
    // the Mac is connected.
    box.tools().setComputerName("Mac");
  }
  std::vector<std::string> dialogTexts() const {
    std::vector<std::string> out;
    // Element 2 of a recorded osascript call is the script itself, so the tests match AppleScript
    // source, with its quotes, and not bare dialog text.
    for (const auto& c : box.tools().calls("osascript")) out.push_back(c.at(2));
    return out;
  }
  void pointAt(const HttpServer& server) {
    Settings s = box.process().settings;
    s.apiBase = server.url() + "/app";
    box.process().settings = s;
  }
};

TEST_F(AppOpen, UnpairedAndNoCodeDoesNothing) {
  // Confirming with an empty code, cancelling with a code typed in, and leaving with Escape. The
  // server would accept whatever it got, so an empty request list shows that the agent stopped by
  // itself.
  for (const DialogAnswer& answer : {DialogAnswer::button("Подключить", ""), DialogAnswer::button("Отмена", "ABCD2345"),
                                     DialogAnswer{"{escape}", "ABCD2345", false}}) {
    HttpServer server([](const RecordedRequest&) { return CannedReply{200, "", {}, R"({"token":"t"})"}; });
    pointAt(server);
    box.tools().answerDialogs({answer});
    appOpen(box.process());
    EXPECT_TRUE(server.requests().empty()) << answer.press;
    EXPECT_TRUE(box.tools().calls("launchctl").empty()) << answer.press;
    EXPECT_FALSE(fs::exists(box.process().settings.cfgPath)) << answer.press;
  }
  // The sandbox is shared by the three rounds and its record adds up: one prompt each, and no
  // error dialog after it.
  EXPECT_EQ(dialogTexts().size(), 3u);  // only the prompts
}

TEST_F(AppOpen, DamagedRecordCountsAsUnpairedAndAFailedPairingIsShown) {
  box.writeDevice("{broken");
  HttpServer server([](const RecordedRequest&) { return CannedReply{403, "", {}, R"({"error":"Неверный код"})"}; });
  pointAt(server);
  // The spaces around the code are trimmed before sending, as the request body below shows.
  box.tools().answerDialogs({DialogAnswer::button("Подключить", " code1 ")});
  appOpen(box.process());
  EXPECT_EQ(server.requests().at(0).body, R"({"code":"code1","name":"Mac"})");
  ASSERT_EQ(dialogTexts().size(), 2u);
  // The server's own "error" text reaches the user, and after a refusal no job is installed.
  EXPECT_THAT(dialogTexts()[1], HasSubstr("\"Не получилось подключить: Неверный код\""));
  EXPECT_TRUE(box.tools().calls("launchctl").empty());
}

TEST_F(AppOpen, PairingInstallsAndSaysDone) {
  HttpServer server([](const RecordedRequest&) { return CannedReply{200, "", {}, R"({"token":"t","relay":"wss://r"})"}; });
  pointAt(server);
  box.tools().answerDialogs({DialogAnswer::button("Подключить", "code1")});
  appOpen(box.process());
  EXPECT_TRUE(loadCfg(box.process().settings));
  EXPECT_TRUE(fs::exists(plistPath(box.process().settings)));
  EXPECT_EQ(box.tools().launchdJobs().size(), 1u);
  ASSERT_EQ(dialogTexts().size(), 2u);
  EXPECT_THAT(dialogTexts()[1], HasSubstr("Готово! Mac подключён к вашему ассистенту Tavrix.\n\nКогда ассистенту"));
}

TEST_F(AppOpen, PairingThatMeetsALabelSwitchedOffSaysWhereToSwitchItOn) {
  HttpServer server([](const RecordedRequest&) { return CannedReply{200, "", {}, R"({"token":"t"})"}; });
  pointAt(server);
  box.tools().answerDialogs({DialogAnswer::button("Подключить", "code1")});
  box.tools().switchOffInSystemSettings("ai.tavrix.browser");
  appOpen(box.process());
  // Pairing and autostart are separate steps: the record is saved first and stays when the job
  // cannot be loaded, so the code need not be entered again.
  EXPECT_TRUE(loadCfg(box.process().settings));
  EXPECT_THAT(dialogTexts().back(), HasSubstr("\"Подключено, но не удалось включить автозапуск: " +
                                              std::string(switchedOffInSettings) + "\""));
}

TEST_F(AppOpen, PairedButInstallFailingKeepsTheRecordAndSaysSo) {
  HttpServer server([](const RecordedRequest&) { return CannedReply{200, "", {}, R"({"token":"t"})"}; });
  pointAt(server);
  box.tools().answerDialogs({DialogAnswer::button("Подключить", "code1")});
  box.tools().remove("launchctl");
  appOpen(box.process());
  EXPECT_TRUE(loadCfg(box.process().settings));
  EXPECT_THAT(dialogTexts().back(), HasSubstr("\"Подключено, но не удалось включить автозапуск: launchctl: "));
}

// A paired device whose agent seems to be running: the test holds agent.lock itself. appOpen()
// then offers the choice of buttons instead of installing.
class AppOpenWhileRunning : public AppOpen {
 protected:
  void SetUp() override {
    AppOpen::SetUp();
    box.writeDevice(R"({"token":"t"})");
    // O_CLOEXEC keeps programs started during the test from inheriting the descriptor, which would
    // hold the lock beyond TearDown.
    holder_ = ::open((box.support() / "agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock() locks belong to the open file, not to the process, so a second open of agent.lock in
    // this same process still finds it taken. Record locks set with fcntl() would not conflict
    // here.
    ASSERT_EQ(::flock(holder_, LOCK_EX | LOCK_NB), 0);
  }
  void TearDown() override { ::close(holder_); }
  // TearDown runs even when SetUp fails early; close(-1) then just returns an error.
  int holder_ = -1;
};

TEST_F(AppOpenWhileRunning, OpenCabinetOpensTheAccountPage) {
  box.tools().answerDialogs({DialogAnswer::button("Открыть кабинет")});
  appOpen(box.process());
  EXPECT_EQ(box.tools().calls("open"), (std::vector<Call>{{"open", box.process().settings.apiBase + "/#mac"}}));
  EXPECT_TRUE(box.tools().calls("launchctl").empty());
}

// The running agent is launchd's, from the agent's own job: the bootout stops it.
TEST_F(AppOpenWhileRunning, SwitchOffStopsTheLaunchAgentAndSaysSo) {
  // The lock is held already, but installAgent() called directly still loads the job. Without it,
  // this would be the case of the next test.
  ASSERT_TRUE(installAgent(box.process()));
  box.tools().answerDialogs({DialogAnswer::button("Выключить на этом Mac")});
  appOpen(box.process());
  EXPECT_FALSE(fs::exists(plistPath(box.process().settings)));
  EXPECT_EQ(box.logLines(),
            std::vector<std::string>{"уведомление: Выключено. Чтобы включить снова — откройте приложение ещё раз."});
  EXPECT_TRUE(test::eventually([&] { return bootedOut(box.tools()); }));
}

// The running agent is the menu-bar application's child: no bootout reaches
// it, so the user is told where to switch it off instead of "Выключено".
TEST_F(AppOpenWhileRunning, SwitchOffOfTheApplicationsAgentSaysWhatToDo) {
  // No job is installed here, so the lock is the one sign of a running agent, and it cannot be
  // launchd's.
  box.tools().answerDialogs({DialogAnswer::button("Выключить на этом Mac")});
  appOpen(box.process());
  EXPECT_TRUE(box.logLines().empty());
  ASSERT_EQ(dialogTexts().size(), 2u);
  EXPECT_THAT(dialogTexts()[1], HasSubstr(std::string(switchOffInMenu)));
  for (const auto& call : box.tools().calls("launchctl")) EXPECT_NE(call.at(1), "bootout");
}

TEST_F(AppOpenWhileRunning, OkChangesNothing) {
  box.tools().answerDialogs({DialogAnswer::button("OK")});
  appOpen(box.process());
  EXPECT_TRUE(box.tools().calls("open").empty());
  EXPECT_TRUE(box.tools().calls("launchctl").empty());
  // OK is the third and default button, so pressing Return changes nothing.
  EXPECT_THAT(dialogTexts().at(0), HasSubstr("buttons {\"Выключить на этом Mac\", \"Открыть кабинет\", \"OK\"} default button 3"));
}

TEST_F(AppOpen, PairedAndNotRunningInstallsAndNotifies) {
  box.writeDevice(R"({"token":"t"})");
  appOpen(box.process());
  EXPECT_EQ(box.tools().launchdJobs().size(), 1u);
  EXPECT_EQ(box.logLines(), std::vector<std::string>{"уведомление: Tavrix Браузер запущен"});

  // A failure to install is not reported: the notification says started all the same.
  box.tools().remove("launchctl");
  appOpen(box.process());
  EXPECT_EQ(box.logLines().back(), "уведомление: Tavrix Браузер запущен");
}

// Switched off in System Settings, nothing starts until the user switches it
// on there: no "started", but what to do.
TEST_F(AppOpen, PairedAndSwitchedOffInSystemSettingsSaysWhereToSwitchItOn) {
  box.writeDevice(R"({"token":"t"})");
  box.tools().switchOffInSystemSettings("ai.tavrix.browser");
  appOpen(box.process());
  // Notifications appear as log lines in the sandbox, so an empty log means that "started" was not
  // announced.
  EXPECT_TRUE(box.logLines().empty());
  // One dialog in all: the record is there, so no pairing prompt comes before the message.
  ASSERT_EQ(dialogTexts().size(), 1u);
  EXPECT_THAT(dialogTexts()[0], HasSubstr("display dialog \"" + std::string(switchedOffInSettings) + "\""));
}

}  // namespace
}  // namespace tvx
