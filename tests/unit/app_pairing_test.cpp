// The pairing dialog: its alert, the code's trimming, the agent's pair run and
// its three outcomes.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/endpoints.hpp"
#include "tests/support/app_fixture.hpp"

namespace tvx::app::test {
namespace {

class PairingTest : public AppTest {
 protected:
  // A paired Mac with its agent running, the dialog not yet open.
  void SetUp() override {
    writeDevice();
    start();
  }
  std::size_t at(const std::string& call) const {
    return static_cast<std::size_t>(std::find(platform.calls.begin(), platform.calls.end(), call) -
                                    platform.calls.begin());
  }
  static const std::string successText;
};

const std::string PairingTest::successText =
    "Mac подключён. Когда ассистенту понадобится браузер, откроется отдельное окно Chrome — в нём всё видно. "
    "Войдите в этом окне в нужные сайты (почта, Etsy, соцсети).";

TEST_F(PairingTest, AlertAsksForTheCodeInFront) {
  platform.alertAnswers.push_back({1, "ABCD2345"});
  ASSERT_TRUE(platform.item(Action::pairDialog)->choose());
  ASSERT_EQ(platform.alerts.size(), 1u);
  const AlertSpec& alert = platform.alerts[0];
  EXPECT_EQ(alert.messageText, "Подключить Mac к ассистенту Tavrix");
  EXPECT_EQ(alert.informativeText, "В кабинете " + std::string(endpoints::serviceHost) +
                                       " откройте «Браузер на Mac» → «Получить команду установки». "
                                       "Введите код из 8 символов.");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Подключить", "Отмена", "Открыть кабинет"}));
  EXPECT_EQ(alert.cancelButton, 1) << "Escape chooses Отмена";
  ASSERT_TRUE(alert.textField);
  EXPECT_EQ(alert.textField->placeholder, "Код, например ABCD2345");
  EXPECT_EQ(alert.textField->width, 240);
  EXPECT_EQ(alert.textField->height, 24);
  EXPECT_LT(at("activate"), at("alert Подключить Mac к ассистенту Tavrix"));
}

TEST_F(PairingTest, CancelAndEmptyCodesChangeNothing) {
  const AlertResponse answers[] = {{1, "ABCD2345"}, {-1, "ABCD2345"}, {0, ""}, {0, " \t\n "}, {0, "\u00a0\u2028"}};
  for (const AlertResponse& answer : answers) {
    SCOPED_TRACE(answer.text);
    platform.alertAnswers.push_back(answer);
    app->pairDialog();
  }
  EXPECT_EQ(platform.alerts.size(), std::size(answers));
  EXPECT_EQ(platform.launches.size(), 1u) << "only the supervised agent";
  EXPECT_TRUE(platform.processes[0]->running);
  EXPECT_EQ(agentInput(0).written, "");
  EXPECT_TRUE(platform.openedURLs.empty());
}

TEST_F(PairingTest, OpenCabinetOpensTheAccountPageAndLeavesTheAgent) {
  platform.alertAnswers.push_back({2, "ABCD2345"});
  app->pairDialog();
  EXPECT_EQ(platform.openedURLs, std::vector<std::string>{std::string(endpoints::webBase) + "/#mac"});
  EXPECT_EQ(platform.launches.size(), 1u);
  EXPECT_TRUE(platform.processes[0]->running);
}

TEST_F(PairingTest, TrimmedCodeGoesToTheAgentsPairCommand) {
  platform.alertAnswers = {{0, "  \tabcd 2345\r\n"}, {0, ""}};
  platform.plans.push_back(LaunchPlan::exiting(0, "Готово\n"));
  tvx::test::ScopedEnv marker("TVX_PARENT", std::nullopt);
  app->pairDialog();
  ASSERT_EQ(platform.launches.size(), 3u);  // supervised, pair, supervised again
  const ProcessSpec& pair = platform.launches[1];
  EXPECT_EQ(pair.executable, paths.agentURL);
  EXPECT_EQ(pair.arguments, (std::vector<std::string>{"pair", "abcd 2345", "--no-launchd"}));
  EXPECT_FALSE(pair.environment) << "the application's own environment, no parent marker";
  EXPECT_EQ(pair.standardInput, nullptr);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<Pipe>>(pair.output));
  // The supervised agent was told to quit and had ended before the pairing run.
  EXPECT_EQ(agentInput(0).written, "quit\n");
  EXPECT_LT(at("wait 1000"), at("launch " + paths.agentURL.string() + " pair abcd 2345 --no-launchd"));
}

TEST_F(PairingTest, FailureShowsTheAgentsOutputVerbatimAndRestartsTheAgent) {
  const std::string output = "Не получилось подключить: Код не найден или устарел\n";
  platform.alertAnswers.push_back({0, "ABCD2345"});
  platform.plans.push_back(LaunchPlan::exiting(1, output));
  app->pairDialog();
  ASSERT_EQ(platform.alerts.size(), 2u);
  EXPECT_EQ(platform.alerts[1].messageText, "Не получилось подключить");
  EXPECT_EQ(platform.alerts[1].informativeText, output);
  EXPECT_TRUE(platform.alerts[1].buttons.empty()) << "only the default button";
  EXPECT_FALSE(platform.alerts[1].textField);
  ASSERT_EQ(platform.launches.size(), 3u);
  EXPECT_EQ(platform.launches[2].arguments, std::vector<std::string>{"run"});
  EXPECT_EQ(app->agent().get(), platform.processes[2].get());
}

TEST_F(PairingTest, OutputThatIsNotUtf8BecomesEmpty) {
  platform.alertAnswers.push_back({0, "ABCD2345"});
  platform.plans.push_back(LaunchPlan::exiting(2, "bad \xc3\x28 bytes\n"));
  app->pairDialog();
  ASSERT_EQ(platform.alerts.size(), 2u);
  EXPECT_EQ(platform.alerts[1].messageText, "Не получилось подключить");
  EXPECT_EQ(platform.alerts[1].informativeText, "");
}

TEST_F(PairingTest, SuccessShowsTheFixedTextAndThePairedMenu) {
  std::filesystem::remove(paths.cfgURL);
  app->refresh();
  EXPECT_EQ(platform.item(Action::pairDialog)->title, "Подключить…");
  platform.alertAnswers.push_back({0, "ABCD2345"});
  platform.plans.push_back(LaunchPlan::exiting(0, "Готово: Mac подключён к вашему ассистенту Tavrix.\n",
                                               [this](const ProcessSpec&) { writeDevice(); }));
  app->pairDialog();
  ASSERT_EQ(platform.alerts.size(), 2u);
  EXPECT_EQ(platform.alerts[1].messageText, "Готово!");
  EXPECT_EQ(platform.alerts[1].informativeText, successText);
  EXPECT_EQ(platform.item(Action::pairDialog)->title, "Подключить заново (новый код)…");
  EXPECT_EQ(platform.stateLine(), "… Подключаюсь");
  EXPECT_NE(app->agent(), nullptr);
}

TEST_F(PairingTest, LaunchFailureReportsAndLeavesTheAgentStopped) {
  platform.alertAnswers.push_back({0, "ABCD2345"});
  platform.plans.push_back(LaunchPlan::failing("The file “agent” doesn’t exist."));
  const std::string lineBefore = platform.stateLine();
  app->pairDialog();
  ASSERT_EQ(platform.alerts.size(), 2u);
  EXPECT_EQ(platform.alerts[1].messageText, "Ошибка");
  EXPECT_EQ(platform.alerts[1].informativeText, "The file “agent” doesn’t exist.");
  EXPECT_EQ(platform.launches.size(), 2u) << "no supervised agent started again";
  EXPECT_EQ(app->agent(), nullptr);
  EXPECT_EQ(platform.stateLine(), lineBefore) << "no refresh on this path";
}

TEST_F(PairingTest, UnpairedLaunchOpensTheDialogByItself) {
  tvx::test::TempDir dir;
  FakePlatform p;
  auto a = std::make_shared<App>(p, appPaths(dir.path(), "/x/agent"));
  a->applicationDidFinishLaunching();
  p.alertAnswers.push_back({0, "ABCD2345"});
  p.plans.push_back(LaunchPlan::exiting(1, "Не получилось подключить: нет связи\n"));
  EXPECT_EQ(p.runPosted(), 1);
  ASSERT_EQ(p.alerts.size(), 2u);
  EXPECT_EQ(p.alerts[0].messageText, "Подключить Mac к ассистенту Tavrix");
  // Still unpaired after a refused code: the supervised agent starts, and its
  // "run" finds no record and ends; no restart follows.
  ASSERT_EQ(p.launches.size(), 2u);
  p.processes[1]->end(0);
  p.runPosted();
  EXPECT_TRUE(p.pendingDelays().empty());
}

}  // namespace
}  // namespace tvx::app::test
