// The restart after an installed update: the detached script that quits and
// reopens the application, the wait, and the exit with status 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "agent/timings.hpp"
#include "agent/update/restart.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace ::testing;
using namespace std::chrono_literals;
using test::AgentSandbox;
using test::ScopedSwitch;
using test::TempDir;

const std::string quitScript = "tell application id \"ai.tavrix.browser\" to quit";

TEST(RestartScript, QuitsTheApplicationAndOpensTheBundleGivenAsItsFirstParameter) {
  Timings timings;
  EXPECT_EQ(restartScript(timings),
            "sleep 1; osascript -e 'tell application id \"ai.tavrix.browser\" to quit' >/dev/null 2>&1; "
            "sleep 3; open \"$1\"");
  timings.restartQuitDelay = 50ms;
  timings.restartOpenDelay = 1500ms;
  EXPECT_THAT(restartScript(timings), AllOf(StartsWith("sleep 0.05; "), HasSubstr("; sleep 1.5; open \"$1\"")));
}

class Restart : public ::testing::Test {
 protected:
  AgentSandbox sandbox;
  TempDir dir;

  void SetUp() override {
    sandbox.process().timings.restartQuitDelay = 10ms;
    sandbox.process().timings.restartOpenDelay = 10ms;
    sandbox.process().timings.restartWait = 100ms;
  }
};

TEST_F(Restart, NoRestartReturnsAndStartsNothing) {
  ScopedSwitch noRestart(sandbox.process(), "TVX_UPDATE_NORESTART", "1");
  ScopedSwitch parent(sandbox.process(), "TVX_PARENT", "1");
  restartInto(sandbox.process(), dir.path() / "Tavrix Browser.app");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sandbox.tools().calls().empty());
}

TEST_F(Restart, UnderLaunchdEndsWithStatus1AndStartsNoScript) {
  EXPECT_EXIT(restartInto(sandbox.process(), dir.path() / "Tavrix Browser.app"), ExitedWithCode(1), "");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sandbox.tools().calls().empty());
}

TEST_F(Restart, WithoutABundleEndsWithStatus1AndStartsNoScript) {
  ScopedSwitch parent(sandbox.process(), "TVX_PARENT", "1");
  EXPECT_EXIT(restartInto(sandbox.process(), {}), ExitedWithCode(1), "");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sandbox.tools().calls().empty());
}

TEST_F(Restart, UnderTheApplicationQuitsItAndOpensTheBundleThenEndsWithStatus1) {
  ScopedSwitch parent(sandbox.process(), "TVX_PARENT", "1");
  // A path that would run as shell code if it were part of the script's text.
  const fs::path bundle =
      dir.path() / ("Tavrix \"$(touch " + (dir.path() / "ran1").string() + ")\" `touch " +
                    (dir.path() / "ran2").string() + "` $HOME '; Browser.app");
  // The stand-in for open notes its session and where its input comes from.
  sandbox.tools().answerWith("open",
                             "cut -d' ' -f6 /proc/$$/stat > \"$TVX_FAKE_DIR/open.sid\"\n"
                             "readlink /proc/$$/fd/0 > \"$TVX_FAKE_DIR/open.stdin\"\n");
  EXPECT_EXIT(restartInto(sandbox.process(), bundle), ExitedWithCode(1), "");

  ASSERT_TRUE(sandbox.tools().waitForCalls("open", 1));
  const auto calls = sandbox.tools().calls();
  EXPECT_THAT(calls, ElementsAre(ElementsAre("osascript", "-e", quitScript), ElementsAre("open", bundle.string())));
  EXPECT_FALSE(fs::exists(dir.path() / "ran1"));
  EXPECT_FALSE(fs::exists(dir.path() / "ran2"));

  // Detached: a session of its own, input from the null device.
  std::string sid;
  for (int i = 0; i < 200 && sid.empty(); ++i, std::this_thread::sleep_for(10ms))
    sid = test::slurp(sandbox.tools().dir() / "open.stdin").empty() ? "" : test::slurp(sandbox.tools().dir() / "open.sid");
  ASSERT_FALSE(sid.empty());
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
  EXPECT_EQ(test::slurp(sandbox.tools().dir() / "open.stdin"), "/dev/null\n");
}

}  // namespace
}  // namespace tvx
