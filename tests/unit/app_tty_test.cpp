// The terminal stand-in's parts: its event loop, its text menu, its files, and
// the POSIX child processes that the stand-in and the real-agent tests use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "app/platform/plist_xml.hpp"
#include "app/tty/event_loop.hpp"
#include "app/tty/menu_view.hpp"
#include "app/tty/posix_process.hpp"
#include "app/tty/user_files.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx::app {
namespace {

using namespace std::chrono_literals;

// The pipe is filled and its write end closed before the loop runs, so a line and the end of input
// are both ready at once, while the timers need at least 10 ms. That makes the first three entries
// predictable.
TEST(AppTtyLoop, PostedWorkFirstThenDueTimersThenInput) {
  tty::EventLoop loop;
  std::vector<std::string> order;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::write(pipeFds[1], "7\n", 2), 2);
  ::close(pipeFds[1]);
  loop.readInputFrom(pipeFds[0]);
  loop.postAfter(30ms, [&] { order.push_back("delayed"); });
  const auto timer = loop.addTimer(10ms, [&] { order.push_back("tick"); });
  loop.post([&] { order.push_back("posted"); });
  loop.run([] {},
           [&](const std::optional<std::string>& line) {
             order.push_back(line ? "line " + *line : "end");
             // The end of input does not stop the loop, so the test does it 60 ms later. That
             // leaves room for the 30 ms callback once and for about six 10 ms ticks.
             if (!line) loop.postAfter(60ms, [&] { loop.stop(); });
           });
  loop.cancelTimer(timer);
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order[0], "posted");
  // The line and the end of input arrive at once; the timers then keep going.
  EXPECT_EQ(order[1], "line 7");
  EXPECT_EQ(order[2], "end");
  EXPECT_EQ(std::count(order.begin(), order.end(), "delayed"), 1);
  // Well below the six that fit into 60 ms, so a slow machine does not fail the test, yet more
  // than one, which shows that the timer repeats.
  EXPECT_GE(std::count(order.begin(), order.end(), "tick"), 3);
  ::close(pipeFds[0]);
}

TEST(AppTtyLoop, PromptTakesLinesWithoutRunningOtherWork) {
  tty::EventLoop loop;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Nine bytes: "abc" with CR and LF makes five, "last" without a line break four. The first line
  // must lose its CR too, and the unfinished one must still be delivered when the input ends,
  // before nullopt reports that end.
  ASSERT_EQ(::write(pipeFds[1], "abc\r\nlast", 9), 9);
  ::close(pipeFds[1]);
  bool ran = false;
  // Queued before the first waitLine and still not run after the third: a prompt blocks for input
  // without draining the queue, so no posted work can act in the middle of a question.
  loop.post([&] { ran = true; });
  loop.readInputFrom(pipeFds[0]);
  EXPECT_EQ(loop.waitLine(), "abc");
  EXPECT_EQ(loop.waitLine(), "last");
  EXPECT_EQ(loop.waitLine(), std::nullopt);
  EXPECT_FALSE(ran);
  ::close(pipeFds[0]);
}

// Records each action that reaches it, so the test can tell a refused choice from one that was
// carried out.
struct Target : ActionTarget {
  void perform(Action a) override { chosen.push_back(a); }
  std::vector<Action> chosen;
};

TEST(AppTtyMenu, PrintsTheItemAndMenuAndChoosesByNumberOrKey) {
  auto target = std::make_shared<Target>();
  tty::TextStatusItem item(nullptr);
  auto menu = std::make_shared<tty::TextMenu>();
  auto header = std::make_shared<tty::TextMenuItem>("Tavrix Браузер", std::nullopt, "");
  header->setEnabled(false);
  auto pause = std::make_shared<tty::TextMenuItem>("Пауза", Action::togglePause, "p");
  auto login = std::make_shared<tty::TextMenuItem>("Запускать при входе в систему", Action::toggleLogin, "");
  for (auto& i : {header, pause, login}) i->setTarget(target);
  login->setChecked(true);
  menu->addItem(header);
  menu->addSeparator();
  menu->addItem(pause);
  menu->addItem(login);
  item.setMenu(menu);
  item.setImage(std::make_shared<tty::TextImage>("globe"));
  item.setToolTip("Tavrix: на связи");
  // Separators take no number, so the item after one is 2, not 3. The disabled header has no dot
  // after its number, a checked item shows its mark before the title, and a key equivalent follows
  // in brackets.
  EXPECT_EQ(item.render(),
            "[globe]  Tavrix: на связи\n"
            " 1    Tavrix Браузер\n"
            "    ----\n"
            " 2.   Пауза   [p]\n"
            " 3. ✓ Запускать при входе в систему\n");
  EXPECT_FALSE(item.choose("1")) << "disabled";
  EXPECT_TRUE(item.choose("2"));
  // The key reaches the same item as number 2, which is why togglePause appears twice in the
  // recorded list.
  EXPECT_TRUE(item.choose("p"));
  EXPECT_TRUE(item.choose("3"));
  EXPECT_FALSE(item.choose("4"));
  EXPECT_FALSE(item.choose("x"));
  pause->setEnabled(false);
  EXPECT_FALSE(item.choose("p"));
  // Three accepted choices and three entries: the refused ones, whether disabled, out of range or
  // an unknown key, never reached the target.
  EXPECT_EQ(target->chosen, (std::vector<Action>{Action::togglePause, Action::togglePause, Action::toggleLogin}));
  item.setTitle("TVX");
  EXPECT_TRUE(item.render().starts_with("[globe] TVX  Tavrix: на связи\n"));
}

TEST(AppTtyFiles, DefaultsKeepBooleansAndReadAbsentAsFalse) {
  tvx::test::TempDir dir;
  // Removes the variable so that the fallback under the home folder is tested whatever the
  // caller's environment holds. The second ScopedEnv below then tests the variable taking
  // precedence.
  tvx::test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const auto folder = tty::configFolder(dir.path(), "ai.tavrix.browser");
  EXPECT_EQ(folder, dir.path() / ".config/ai.tavrix.browser");
  tty::UserDefaults defaults(folder / "defaults.json");
  EXPECT_FALSE(defaults.boolForKey("loginAsked"));
  defaults.setBool("loginAsked", true);
  defaults.setBool("other", false);
  // A second object reads the file afresh, which shows that setBool wrote the value through to
  // disk and did not just keep it in memory.
  EXPECT_TRUE(tty::UserDefaults(folder / "defaults.json").boolForKey("loginAsked"));
  EXPECT_FALSE(defaults.boolForKey("other"));
  tvx::test::ScopedEnv set("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
  EXPECT_EQ(tty::configFolder(dir.path(), "x"), dir.path() / "cfg/x");
}

TEST(AppTtyFiles, InstanceLockNamesItsHolder) {
  tvx::test::TempDir dir;
  // Nothing here creates "sub", so the lock has to make the parent folder itself.
  tty::InstanceLock first(dir.path() / "sub/instance.lock");
  EXPECT_EQ(first.runningInstances(), std::vector<pid_t>{::getpid()});
  EXPECT_EQ(tvx::test::slurp(dir.path() / "sub/instance.lock"), std::to_string(::getpid()) + "\n");
  {
    // A second opening of the file cannot take the lock while the first holds it.
    tty::InstanceLock second(dir.path() / "sub/instance.lock");
    EXPECT_EQ(second.runningInstances(), std::vector<pid_t>{::getpid()});
  }
  // No folder can be created under /proc, so the lock file cannot be opened. That yields an empty
  // list rather than an exception.
  tty::InstanceLock unusable("/proc/no/such/instance.lock");
  EXPECT_TRUE(unusable.runningInstances().empty());
}

TEST(AppPlistXml, WritesTheDictionaryEscaped) {
  const PlistDict dict = {{"Label", std::string("a&b")},
                          {"ProgramArguments", std::vector<std::string>{"/x/<y>"}},
                          {"RunAtLoad", true}};
  const std::string xml = plistXml(dict);
  // The tabs and line breaks belong to the expected text, so a change of indentation fails here as
  // well as missing escaping.
  EXPECT_NE(xml.find("<key>Label</key>\n\t<string>a&amp;b</string>"), std::string::npos);
  EXPECT_NE(xml.find("<array>\n\t\t<string>/x/&lt;y&gt;</string>\n\t</array>"), std::string::npos);
  EXPECT_NE(xml.find("<key>RunAtLoad</key>\n\t<true/>"), std::string::npos);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist"));
}

TEST(AppText, TrimsSpacesAndLineBreaksAtBothEndsOnly) {
  EXPECT_EQ(trimSpace("  abCD 12\t\r\n"), "abCD 12");
  // A no-break space, an ideographic space and a paragraph separator, each several bytes long in
  // UTF-8. Trimming therefore has to compare whole characters, not single bytes.
  EXPECT_EQ(trimSpace("\u00a0\u3000ABCD2345\u2029"), "ABCD2345");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("\xff x"), "\xff x") << "a stray byte is not a space";
  EXPECT_TRUE(isValidUtf8("Не получилось подключить\n"));
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte.
  EXPECT_FALSE(isValidUtf8("\xc3\x28"));
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(isValidUtf8("\xe2\x82"));      // cut short
}

class AppPosixProcess : public ::testing::Test {
 protected:
  // A later test writes to a pipe whose reader has ended. With the default disposition SIGPIPE
  // would kill the whole test program; ignored, the write returns EPIPE.
  AppPosixProcess() { std::signal(SIGPIPE, SIG_IGN); }
  ProcessSpec shell(const std::string& script) {
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", script};
    spec.onTermination = [this] { ++ends; };
    return spec;
  }
  tvx::test::TempDir dir;
  posix::Launcher launcher;
  // Atomic so that a termination callback on another thread can count without a data race.
  std::atomic<int> ends = 0;
};

TEST_F(AppPosixProcess, ReportsTheEndOnceAndTheStatus) {
  auto process = launcher.launch(shell("exit 3"));
  ASSERT_TRUE(process);
  (*process)->waitUntilExit();
  EXPECT_FALSE((*process)->isRunning());
  EXPECT_EQ((*process)->terminationStatus(), 3);
  // The callback must have finished by the time waitUntilExit returns, so this check needs no
  // polling.
  EXPECT_EQ(ends, 1) << "reported before the wait returns";
}

TEST_F(AppPosixProcess, TerminateSendsSigterm) {
  ProcessSpec spec;
  spec.executable = "/bin/sleep";
  spec.arguments = {"30"};
  auto process = launcher.launch(std::move(spec));
  ASSERT_TRUE(process);
  EXPECT_TRUE((*process)->isRunning());
  (*process)->terminate();
  (*process)->waitUntilExit();
  // For a child ended by a signal the status is the bare signal number, 15 here, not the shell's
  // 128 + 15.
  EXPECT_EQ((*process)->terminationStatus(), SIGTERM);
  (*process)->terminate();  // after the end: nothing to signal
}

TEST_F(AppPosixProcess, MissingExecutableFailsWithTheSystemsReason) {
  ProcessSpec spec = shell("");
  spec.executable = "/no/such/agent";
  auto process = launcher.launch(std::move(spec));
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().text, "No such file or directory");
  // A failed launch is reported through the returned error alone; the termination callback belongs
  // to children that did start.
  EXPECT_EQ(ends, 0);
}

TEST_F(AppPosixProcess, LongOutputIsReadWhileTheChildRuns) {
  auto pipe = posix::PosixPipe::create();
  ASSERT_TRUE(pipe);
  // 300000 bytes exceed the usual 64 KiB pipe buffer, so the child blocks until someone reads.
  // Waiting for its exit before readToEnd would hang both sides.
  ProcessSpec spec = shell("head -c 300000 /dev/zero | tr '\\0' x; echo; echo err >&2; exit 1");
  spec.output = std::shared_ptr<Pipe>(*pipe);
  auto process = launcher.launch(std::move(spec));
  ASSERT_TRUE(process);
  const std::string out = (*pipe)->readToEnd();
  (*process)->waitUntilExit();
  // The x characters, the line break from echo, and "err" with its own. The last four bytes show
  // that standard error joins the output when no errorOutput is given.
  EXPECT_EQ(out.size(), 300000u + 1 + 4);
  EXPECT_TRUE(out.ends_with("x\nerr\n"));
  EXPECT_EQ((*process)->terminationStatus(), 1);
}

TEST_F(AppPosixProcess, InputPipeEndsWithItsOwnerAndFailsQuietlyAfterTheChild) {
  auto pipe = posix::PosixPipe::create();
  auto file = dir.path() / "out";
  ASSERT_TRUE(pipe);
  ProcessSpec spec = shell("cat");
  spec.standardInput = *pipe;
  {
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("before\n", f);
    std::fclose(f);
  }
  auto log = posix::PosixFile::openForAppending(file);
  ASSERT_NE(log, nullptr);
  spec.output = std::shared_ptr<FileHandle>(log);
  auto process = launcher.launch(std::move(spec));
  ASSERT_TRUE(process);
  EXPECT_TRUE((*pipe)->write("pause\n"));
  // The launch closed our copy of the read end: letting go of the write end is
  // the child's end of input.
  auto keep = *pipe;
  // The pipe still has two owners at this point, and its write end closes when keep goes as well.
  // While one remained, cat would see no end of input and the wait below would never return.
  pipe->reset();
  keep.reset();
  (*process)->waitUntilExit();
  EXPECT_EQ((*process)->terminationStatus(), 0);
  EXPECT_EQ(tvx::test::slurp(file), "before\npause\n");

  auto again = posix::PosixPipe::create();
  ProcessSpec quick = shell("exit 0");
  quick.standardInput = *again;
  auto gone = launcher.launch(std::move(quick));
  ASSERT_TRUE(gone);
  (*gone)->waitUntilExit();
  // Written after the wait, when the child's read end is surely closed. Earlier, the bytes could
  // still fit into the pipe's buffer and the write would succeed.
  const auto written = (*again)->write("quit\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EPIPE);
}

TEST_F(AppPosixProcess, NoCallbackOnceTheLauncherIsGone) {
  std::shared_ptr<ChildProcess> process;
  {
    posix::Launcher shortLived;
    // The sleep keeps the child alive past the launcher's scope, so its end comes when no launcher
    // is left to report it. The process handle is kept outside and must still be able to wait.
    auto launched = shortLived.launch(shell("sleep 0.2"));
    ASSERT_TRUE(launched);
    process = *launched;
  }
  process->waitUntilExit();
  EXPECT_EQ(ends, 0);
}

}  // namespace
}  // namespace tvx::app
