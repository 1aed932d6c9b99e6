// The agent supervisor: how the agent is started, restarted, told and stopped.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tests/support/app_fixture.hpp"

namespace tvx::app::test {
namespace {

class SupervisorTest : public AppTest {
 protected:
  void SetUp() override { writeDevice(); }
  std::size_t running() const {
    return static_cast<std::size_t>(
        std::count_if(platform.processes.begin(), platform.processes.end(), [](const auto& p) { return p->running; }));
  }
};

TEST_F(SupervisorTest, StartsAgentWithRunParentMarkerAndItsLog) {
  tvx::test::ScopedEnv parent("TVX_PARENT", "0");
  tvx::test::ScopedEnv other("TVX_SOMETHING", "kept");
  start();
  ASSERT_EQ(platform.launches.size(), 1u);
  const ProcessSpec& spec = platform.launches[0];
  EXPECT_EQ(spec.executable, paths.agentURL);
  EXPECT_EQ(spec.arguments, std::vector<std::string>{"run"});
  ASSERT_TRUE(spec.environment);
  const auto& env = *spec.environment;
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TVX_PARENT="); }), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "TVX_PARENT=1"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "TVX_SOMETHING=kept"), env.end());
  EXPECT_NE(spec.standardInput, nullptr);
  // Standard output is a pipe the application reads the agent's notices from;
  // standard error goes to agent.log, created empty when missing.
  EXPECT_NE(std::get_if<std::shared_ptr<Pipe>>(&spec.output), nullptr);
  ASSERT_TRUE(spec.errorOutput);
  const auto* log = std::get_if<std::shared_ptr<FileHandle>>(&*spec.errorOutput);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<FakeFile>(*log)->path, paths.logURL);
  EXPECT_TRUE(std::filesystem::exists(paths.logURL));
  EXPECT_EQ(std::filesystem::file_size(paths.logURL), 0u);
  EXPECT_NE(app->agent(), nullptr);
}

TEST_F(SupervisorTest, CreatesThePrivateSupportFolderAndKeepsAnExistingLog) {
  std::filesystem::remove_all(paths.base);
  start();
  app->startAgent();
  EXPECT_EQ(std::filesystem::status(paths.base).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  app->stopAgent();
  write(paths.logURL, "earlier lines\n");
  app->startAgent();
  EXPECT_EQ(tvx::test::slurp(paths.logURL), "earlier lines\n");
}

TEST_F(SupervisorTest, UnopenableLogLeavesTheErrorOutputInherited) {
  std::filesystem::create_directories(paths.logURL);  // a folder where the log should be
  start();
  ASSERT_EQ(platform.launches.size(), 1u);
  ASSERT_TRUE(platform.launches[0].errorOutput);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*platform.launches[0].errorOutput));
}

TEST_F(SupervisorTest, StartWhileRunningStartsNothing) {
  start();
  app->startAgent();
  app->startAgent();
  EXPECT_EQ(platform.launches.size(), 1u);
}

// The reason stays in the menu until an agent does start: without a retry
// nothing else would change, and "connecting" would hide a broken installation.
TEST_F(SupervisorTest, LaunchFailureStaysInTheMenuWithoutRetryUntilAStartSucceeds) {
  const std::string shown = "Не удалось запустить туннель: The file “agent” doesn’t exist.";
  platform.plans.push_back(LaunchPlan::failing("The file “agent” doesn’t exist."));
  start();
  EXPECT_EQ(platform.stateLine(), shown) << "the first refresh keeps it";
  EXPECT_EQ(platform.detailLine(), "");
  EXPECT_EQ(platform.statusItem().image->name, "exclamationmark.triangle");
  EXPECT_EQ(platform.statusItem().toolTip, "Tavrix: туннель не запущен");
  EXPECT_EQ(app->agent(), nullptr);
  EXPECT_TRUE(platform.pendingDelays().empty());
  writeStatus(R"({"state":"online"})");  // left over from an earlier agent
  platform.runPosted();
  EXPECT_EQ(platform.fireDelayed(), 0);
  platform.fireTimers();
  EXPECT_EQ(platform.stateLine(), shown);
  EXPECT_FALSE(platform.item(Action::togglePause)->enabled);
  EXPECT_EQ(platform.launches.size(), 1u) << "no retry";

  app->startAgent();  // the next start (a pairing, say) succeeds
  platform.fireTimers();
  EXPECT_EQ(platform.stateLine(), "● На связи — ассистент может открыть браузер");
  platform.processes.back()->end();
  platform.runPosted();
  platform.fireTimers();
  EXPECT_EQ(platform.stateLine(), "… Подключаюсь") << "an agent that ran is no launch failure";
}

TEST_F(SupervisorTest, LaunchFailureIsNotShownWhileUnpaired) {
  platform.plans.push_back(LaunchPlan::failing("no such file"));
  start();
  std::filesystem::remove(paths.cfgURL);
  platform.fireTimers();
  EXPECT_EQ(platform.stateLine(), "○ Mac не подключён к ассистенту");
}

TEST_F(SupervisorTest, EndedAgentRestartsFiveSecondsLaterWhilePaired) {
  writeStatus(R"({"state":"online"})");
  start();
  for (int status : {0, 1, 139}) {
    SCOPED_TRACE(status);
    platform.processes.back()->end(status);
    EXPECT_EQ(platform.runPosted(), 1);
    EXPECT_EQ(app->agent(), nullptr);
    EXPECT_EQ(platform.pendingDelays(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
    platform.fireTimers();
    EXPECT_EQ(platform.stateLine(), "… Подключаюсь") << "no agent: the file's online state is stale";
    EXPECT_FALSE(platform.item(Action::togglePause)->enabled);
    EXPECT_EQ(platform.fireDelayed(), 1);
    EXPECT_NE(app->agent(), nullptr);
    EXPECT_EQ(running(), 1u);
  }
  EXPECT_EQ(platform.launches.size(), 4u);
}

// AppKit's modal loop drains the main queue, so a restart that comes due
// while a dialog is open would start an agent under it, and in the pairing
// flow beside the "pair" run. It waits for the dialog's end instead.
TEST_F(SupervisorTest, ARestartDueDuringADialogWaitsForItsEnd) {
  start();
  std::vector<std::string> order;
  platform.duringAlert = [&](const AlertSpec& alert) {
    platform.fireDelayed();  // the restart comes due inside the modal loop
    platform.runPosted();
    order.push_back(alert.messageText + ": " + std::to_string(platform.launches.size()));
  };
  auto endAgent = [&] {
    platform.processes.back()->end(1);
    platform.runPosted();
    ASSERT_EQ(platform.pendingDelays().size(), 1u);
  };
  auto launched = [&] {
    std::vector<std::string> words;
    for (const auto& l : platform.launches) words.push_back(l.arguments.at(0));
    return words;
  };

  // Cancelled: the agent starts once the dialog has closed.
  endAgent();
  platform.alertAnswers.push_back({1, ""});
  app->pairDialog();
  EXPECT_EQ(order, std::vector<std::string>{"Подключить Mac к ассистенту Tavrix: 1"});
  EXPECT_EQ(launched(), (std::vector<std::string>{"run", "run"}));
  EXPECT_EQ(running(), 1u);

  // Paired: "pair" runs alone, then one agent, and the late restart adds none.
  endAgent();
  order.clear();
  platform.alertAnswers = {{0, "ABCD2345"}, {0, ""}};
  platform.plans.push_back(LaunchPlan::exiting(0, "Готово\n"));
  app->pairDialog();
  EXPECT_EQ(order, (std::vector<std::string>{"Подключить Mac к ассистенту Tavrix: 2", "Готово!: 3"}));
  EXPECT_EQ(launched(), (std::vector<std::string>{"run", "run", "pair", "run"}));
  EXPECT_EQ(running(), 1u);
  EXPECT_EQ(platform.fireDelayed(), 0);
}

TEST_F(SupervisorTest, NoRestartOnceTheDeviceRecordIsGone) {
  start();
  std::filesystem::remove(paths.cfgURL);
  platform.processes[0]->end(0);
  platform.runPosted();
  EXPECT_EQ(app->agent(), nullptr);
  EXPECT_TRUE(platform.pendingDelays().empty());
}

TEST_F(SupervisorTest, CrashingAgentNeverRunsTwice) {
  start();
  for (int round = 0; round < 5; ++round) {
    platform.processes.back()->end(134);
    // The timer and a second start request during the delay change nothing.
    platform.runPosted();
    platform.fireTimers();
    platform.fireDelayed();
    app->startAgent();
    EXPECT_EQ(running(), 1u);
  }
  EXPECT_EQ(platform.launches.size(), 6u);
}

TEST_F(SupervisorTest, StopWithoutAgentReturnsAtOnce) {
  std::filesystem::remove(paths.cfgURL);
  start();
  app->stopAgent();
  EXPECT_FALSE(app->quitting());
  EXPECT_TRUE(platform.launches.empty());
}

// AppKit's wait turns the run loop, so the end may be handled during it or after it.
class StopTest : public SupervisorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopTest, StopSendsQuitThenSigtermAndWaits) {
  platform.waitRunsQueue = GetParam();
  start();
  FakePipe& input = agentInput(0);
  app->stopAgent();
  EXPECT_EQ(input.written, "quit\n");
  EXPECT_EQ(input.writes, 1);
  EXPECT_TRUE(platform.processes[0]->terminateRequested);
  EXPECT_FALSE(platform.processes[0]->running);
  EXPECT_EQ(app->agent(), nullptr);
  EXPECT_FALSE(app->quitting());
  platform.runPosted();
  EXPECT_TRUE(platform.pendingDelays().empty()) << "a stopped agent is not restarted";
  app->send("pause");
  EXPECT_EQ(input.written, "quit\n") << "no pipe after the stop";
}

INSTANTIATE_TEST_SUITE_P(EndDuringOrAfterWait, StopTest, ::testing::Bool());

TEST_F(SupervisorTest, EndOfAStoppedAgentArrivingLateLeavesItsSuccessorAlone) {
  start();
  auto first = platform.processes[0];
  first->endQuietly(0);  // ended; its callback is still on its way
  first->terminateRequested = true;
  app->stopAgent();
  app->startAgent();
  ASSERT_EQ(platform.processes.size(), 2u);
  first->deliverEnd();
  platform.runPosted();
  EXPECT_EQ(app->agent().get(), platform.processes[1].get());
  EXPECT_TRUE(platform.pendingDelays().empty());
  app->send("pause");
  EXPECT_EQ(agentInput(1).written, "pause\n");
}

TEST_F(SupervisorTest, ReplacingAnEndedButUnhandledAgentIgnoresItsLateEnd) {
  start();
  platform.processes[0]->endQuietly(1);
  app->startAgent();  // the stored agent is no longer running: a new one starts
  ASSERT_EQ(platform.launches.size(), 2u);
  platform.processes[0]->deliverEnd();
  platform.runPosted();
  EXPECT_EQ(app->agent().get(), platform.processes[1].get());
  EXPECT_TRUE(platform.pendingDelays().empty());
}

TEST_F(SupervisorTest, SendWritesOneLineAndSwallowsAFailedWrite) {
  start();
  app->send("pause");
  app->send("resume");
  EXPECT_EQ(agentInput(0).written, "pause\nresume\n");
  EXPECT_EQ(agentInput(0).writes, 2);
  agentInput(0).broken = true;
  app->send("pause");  // no exception, no retry
  EXPECT_EQ(agentInput(0).writes, 3);
}

TEST_F(SupervisorTest, SendWithoutAgentDoesNothing) {
  std::filesystem::remove(paths.cfgURL);
  start();
  app->send("pause");
  EXPECT_TRUE(platform.processes.empty());
}

TEST_F(SupervisorTest, EndAfterTheAppIsGoneDoesNothing) {
  start();
  auto process = platform.processes[0];
  app.reset();
  process->end(1);
  EXPECT_EQ(platform.runPosted(), 1);
  EXPECT_TRUE(platform.pendingDelays().empty());
}

// --- the agent's notices -----------------------------------------------------

TEST_F(SupervisorTest, NoticesFromTheAgentAreShownAsTheApplicationsOwnEachOnce) {
  start();
  auto& agent = *platform.processes.at(0);
  const std::string text = "Версия \"1.2\" — C:\\путь\nвторая строка";
  agent.says(nlohmann::json{{"notice", text}}.dump());
  agent.says("not a notice");
  agent.says(R"({"notice":42})");
  agent.says(R"({"op":"something else"})");
  agent.says(R"({"notice":"второе"})");
  platform.runPosted();
  EXPECT_EQ(platform.notifications,
            (std::vector<std::string>{"Tavrix Браузер: " + text, "Tavrix Браузер: второе"}));
  platform.runPosted();
  EXPECT_EQ(platform.notifications.size(), 2u);
}

// A notice written just before the agent ends reaches the user even when the
// application stops the agent (quitting, pairing) before its queue has run.
TEST_F(SupervisorTest, ANoticeWrittenJustBeforeTheEndIsShownOnce) {
  start();
  platform.processes.at(0)->says(R"({"notice":"последнее"})");
  app->stopAgent();
  EXPECT_EQ(platform.notifications, std::vector<std::string>{"Tavrix Браузер: последнее"});
  platform.runPosted();  // the delivery queued before the stop finds nothing left
  EXPECT_EQ(platform.notifications.size(), 1u);

  // The same when the agent ends by itself and news of its end overtakes the
  // line's delivery.
  app->startAgent();
  auto& second = *platform.processes.at(1);
  second.end(0);
  second.says(R"({"notice":"напоследок"})");
  platform.runPosted();
  EXPECT_EQ(platform.notifications.back(), "Tavrix Браузер: напоследок");
  EXPECT_EQ(platform.notifications.size(), 2u);
}

// --- the end of an agent that installed an update -----------------------------

class UpdatedBundleTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    platform.executable = home.path() / "Tavrix Browser.app/Contents/MacOS/Tavrix Browser";
    write(*platform.executable, "old build");
  }
  // What the update's swap does: the old bundle goes aside (it still exists),
  // another one takes its path.
  void replaceTheBundle() const {
    std::filesystem::rename(*platform.executable, home.path() / "previous");
    write(*platform.executable, "new build");
  }
};

TEST_F(UpdatedBundleTest, AnAgentEndingAfterTheBundleWasReplacedRelaunchesTheApplication) {
  start();
  replaceTheBundle();
  platform.processes.at(0)->says(R"({"notice":"Tavrix Браузер обновлён до версии 0.4.2"})");
  platform.processes.at(0)->end(1);
  platform.runPosted();
  EXPECT_EQ(platform.notifications, std::vector<std::string>{"Tavrix Браузер: Tavrix Браузер обновлён до версии 0.4.2"});
  // After a moment for the notice to go out; the old agent is not restarted.
  EXPECT_EQ(platform.pendingDelays(), std::vector<std::chrono::milliseconds>{timings.relaunchDelay});
  EXPECT_FALSE(platform.relaunched);
  platform.fireDelayed();
  EXPECT_TRUE(platform.relaunched);
  EXPECT_EQ(platform.launches.size(), 1u);
}

TEST_F(UpdatedBundleTest, AnAgentEndingWithTheBundleUnchangedIsRestarted) {
  start();
  platform.processes.at(0)->end(1);
  platform.runPosted();
  EXPECT_EQ(platform.pendingDelays(), std::vector<std::chrono::milliseconds>{timings.restartDelay});
  platform.fireDelayed();
  EXPECT_FALSE(platform.relaunched);
  EXPECT_EQ(platform.launches.size(), 2u);
}

// Inside an alert's modal loop AppKit refuses to terminate, and the old copy
// would stay on without an agent: a relaunch that comes due there waits for
// the dialog's end, as a restart does.
TEST_F(UpdatedBundleTest, ARelaunchDueDuringADialogWaitsForItsEnd) {
  start();
  replaceTheBundle();
  platform.processes.at(0)->end(1);
  platform.runPosted();
  std::optional<bool> relaunchedInside;
  platform.duringAlert = [&](const AlertSpec&) {
    platform.fireDelayed();  // the relaunch comes due inside the modal loop
    platform.runPosted();
    relaunchedInside = platform.relaunched;
  };
  app->info("Tavrix Браузер", "текст");
  EXPECT_EQ(relaunchedInside, false);
  EXPECT_TRUE(platform.relaunched);
  EXPECT_EQ(platform.launches.size(), 1u);
}

// The pairing flow started an agent meanwhile, the new version's: it is not
// cut by a relaunch, which comes when that agent ends.
TEST_F(UpdatedBundleTest, NoRelaunchWhileAnAgentStartedMeanwhileRuns) {
  start();
  replaceTheBundle();
  platform.processes.at(0)->end(1);
  platform.runPosted();
  bool fired = false;
  platform.duringAlert = [&](const AlertSpec&) {
    if (!std::exchange(fired, true)) platform.fireDelayed();
    platform.runPosted();
  };
  platform.alertAnswers = {{0, "ABCD2345"}, {0, ""}};
  platform.plans.push_back(LaunchPlan::exiting(0, "Готово\n"));
  app->pairDialog();
  EXPECT_FALSE(platform.relaunched);
  ASSERT_NE(app->agent(), nullptr);
  EXPECT_TRUE(app->agent()->isRunning());

  platform.processes.back()->end(1);
  platform.runPosted();
  EXPECT_EQ(platform.fireDelayed(), 1);
  EXPECT_TRUE(platform.relaunched);
}

// A relaunch the platform could not arrange (its start failed, or the end
// was refused): this copy goes on and supervises the agent now at its path.
TEST_F(UpdatedBundleTest, ARelaunchThatCannotBeArrangedSupervisesTheNewAgent) {
  start();
  replaceTheBundle();
  platform.relaunchEnds = false;
  platform.processes.at(0)->end(1);
  platform.runPosted();
  platform.fireDelayed();
  EXPECT_TRUE(platform.relaunched);
  ASSERT_EQ(platform.launches.size(), 2u);
  EXPECT_EQ(platform.launches.back().arguments, std::vector<std::string>{"run"});
  EXPECT_EQ(running(), 1u);
}

}  // namespace
}  // namespace tvx::app::test
