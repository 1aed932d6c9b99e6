// The agent's notices when the system shows none of the application's
// notifications: the menu's detail line until the menu has been opened, and
// an alert once per text, never inside another dialog.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/app_fixture.hpp"

namespace tvx::app::test {
namespace {

const std::string kNoChrome = "Не найден Google Chrome — установите его с google.com/chrome";
const std::string kPaused = "Ассистенту закрыт доступ к браузеру (пауза)";

class NoticesTest : public AppTest {
 protected:
  void SetUp() override {
    writeDevice();
    writeStatus(R"({"state":"online","paused":false,"sessions":0})");
    platform.notificationsAllowed = false;
    start();
  }
  void agentSays(const std::string& notice) const {
    platform.processes.at(0)->says(nlohmann::json{{"notice", notice}}.dump());
    platform.runPosted();
  }
  std::vector<std::string> alertTitles() const {
    std::vector<std::string> out;
    for (const auto& a : platform.alerts) out.push_back(a.messageText);
    return out;
  }
};

TEST_F(NoticesTest, ANoticeNotShownStaysInTheDetailLineUntilTheMenuHasBeenOpened) {
  const std::string usual = platform.detailLine();
  ASSERT_EQ(usual, "Окно Chrome откроется, когда понадобится");
  agentSays(kNoChrome);
  EXPECT_TRUE(platform.notifications.empty());
  EXPECT_EQ(platform.detailLine(), kNoChrome);
  platform.fireTimers();  // the refresh keeps it
  EXPECT_EQ(platform.detailLine(), kNoChrome);

  // The menu opens with it, keeps it while open, and drops it when it closes.
  platform.menu().open();
  platform.fireTimers();
  EXPECT_EQ(platform.detailLine(), kNoChrome);
  platform.menu().close();
  EXPECT_EQ(platform.detailLine(), usual);
  platform.menu().open();
  platform.menu().close();
  EXPECT_EQ(platform.detailLine(), usual);
}

TEST_F(NoticesTest, EachTextComesOnceAsAnAlert) {
  agentSays(kNoChrome);
  ASSERT_EQ(platform.alerts.size(), 1u);
  EXPECT_EQ(platform.alerts[0].messageText, kNoChrome);
  EXPECT_EQ(platform.alerts[0].informativeText,
            "Это сообщение показано здесь, потому что macOS не показывает уведомления Tavrix Браузер. Их можно "
            "разрешить в Системных настройках › Уведомления › Tavrix Browser.");
  EXPECT_TRUE(platform.alerts[0].buttons.empty());  // the one OK button

  // Again: the detail line shows it again, no second alert; another text has its own.
  platform.menu().open();
  platform.menu().close();
  agentSays(kNoChrome);
  EXPECT_EQ(platform.detailLine(), kNoChrome);
  agentSays(kPaused);
  EXPECT_EQ(platform.detailLine(), kPaused);
  EXPECT_EQ(alertTitles(), (std::vector<std::string>{kNoChrome, kPaused}));
}

// A notice that arrives while a dialog is open (the modal loop drains the main
// queue) waits for its end, as does one that arrives during its own kind.
TEST_F(NoticesTest, AnAlertWaitsForTheDialogInFront) {
  platform.duringAlert = [&](const AlertSpec& alert) {
    if (alert.messageText != "Готово!") return;
    agentSays(kNoChrome);
    agentSays(kPaused);
    EXPECT_EQ(platform.detailLine(), kPaused);
  };
  app->info("Готово!", "Mac подключён.");
  EXPECT_EQ(alertTitles(), std::vector<std::string>{"Готово!"});
  platform.runPosted();
  EXPECT_EQ(alertTitles(), (std::vector<std::string>{"Готово!", kNoChrome, kPaused}));
}

TEST_F(NoticesTest, NoticesTheSystemShowsNeedNoAlert) {
  platform.notificationsAllowed = true;
  agentSays(kNoChrome);
  EXPECT_EQ(platform.notifications, std::vector<std::string>{"Tavrix Браузер: " + kNoChrome});
  EXPECT_TRUE(platform.alerts.empty());
  EXPECT_EQ(platform.detailLine(), "Окно Chrome откроется, когда понадобится");
}

}  // namespace
}  // namespace tvx::app::test
