// The application frame: the menu, the start-up sequence, the timer, the open
// and quit actions and the single-instance rule.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>

#include "common/endpoints.hpp"
#include "app/core/program.hpp"
#include "tests/support/app_fixture.hpp"

namespace tvx::app::test {
namespace {

using ShellTest = AppTest;

// An absent call gives calls.size(), so a result below size() proves the call was recorded and one
// equal to it proves it was not. With calls {"a", "b"}, "b" gives 1 and "c" gives 2. The search
// begins at from, which must not exceed the size of the list.
std::size_t indexOf(const std::vector<std::string>& calls, const std::string& call, std::size_t from = 0) {
  const auto it = std::find(calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end(), call);
  return static_cast<std::size_t>(it - calls.begin());
}

TEST_F(ShellTest, MenuIsBuiltExactlyAsTheTableSays) {
  start();
  struct Row {
    const char* title;  // nullptr: a separator
    std::optional<Action> action;
    const char* key;
    bool enabled;
    bool hidden = false;
  };
  const Row rows[] = {
      {"Tavrix Браузер", std::nullopt, "", false},
      {"○ Mac не подключён к ассистенту", std::nullopt, "", false},  // set by the first refresh
      {"Нажмите «Подключить…» и введите код из кабинета", std::nullopt, "", false},
      {nullptr, {}, "", false},
      {"Пауза", Action::togglePause, "p", false},  // disabled while unpaired
      {"Экран браузера ассистента на сервере…", Action::openScreen, "e", true},
      {"Открыть кабинет", Action::openCabinet, "", true},
      {"Журнал на этом Mac", Action::openLog, "", true},
      {"Папка ассистента на этом Mac", Action::openFolder, "", true},
      {nullptr, {}, "", false},
      {"Подключить…", Action::pairDialog, "", true},
      {"Запускать при входе в систему", Action::toggleLogin, "", true},
      // Only while System Settings hold start at login off (macOS 13 and later).
      {"⚠ Запуск при входе выключен в Системных настройках — открыть…", Action::openLoginItems, "", true, true},
      {nullptr, {}, "", false},
      {"Выйти — ассистент потеряет доступ к браузеру", Action::quitApp, "q", true},
  };
  const FakeMenu& menu = platform.menu();
  EXPECT_FALSE(menu.autoenables);
  ASSERT_EQ(menu.entries.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE("menu row " + std::to_string(i + 1));
    const auto& item = menu.entries[i];
    if (rows[i].title == nullptr) {
      EXPECT_EQ(item, nullptr);
      continue;
    }
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->title, rows[i].title);
    EXPECT_EQ(item->action, rows[i].action);
    EXPECT_EQ(item->key, rows[i].key);
    EXPECT_EQ(item->enabled, rows[i].enabled);
    EXPECT_EQ(item->hidden, rows[i].hidden);
    if (item->action) {
      EXPECT_EQ(item->target.lock().get(), app.get());
    } else {
      EXPECT_FALSE(item->choose()) << "lines without an action can never be chosen";
    }
  }
}

TEST_F(ShellTest, ActionNamesAreTheSelectorNames) {
  std::vector<std::string> names;
  for (Action a : allActions) names.emplace_back(actionName(a));
  EXPECT_EQ(names, (std::vector<std::string>{"togglePause", "openScreen", "openCabinet", "openLog", "openFolder",
                                             "pairDialog", "toggleLogin", "openLoginItems", "quitApp"}));
}

TEST_F(ShellTest, InitialIconComesBeforeTheMenuAndTheFirstRefresh) {
  // Builds the application without launching it, so that the launch callback can be called by hand
  // after checking that construction alone touched nothing on the platform.
  start(false);
  EXPECT_TRUE(platform.calls.empty()) << "nothing shows before launch";
  app->applicationDidFinishLaunching();
  const auto& calls = platform.calls;
  const std::size_t statusItem = indexOf(calls, "newStatusItem");
  // The two symbols tell the two steps apart: "network" is the icon set at creation,
  // "questionmark.circle" the one the first refresh picks for an unpaired Mac.
  const std::size_t firstSymbol = indexOf(calls, "symbol network");
  const std::size_t refreshSymbol = indexOf(calls, "symbol questionmark.circle");
  EXPECT_LT(statusItem, firstSymbol);
  EXPECT_LT(firstSymbol, refreshSymbol);
  EXPECT_EQ(platform.statusItem().toolTip, "Tavrix: Mac не подключён");
}

TEST_F(ShellTest, WithoutDeviceRecordPairingOpensAfterLaunchAndNoAgentStarts) {
  start();
  EXPECT_TRUE(platform.launches.empty());
  EXPECT_TRUE(platform.alerts.empty()) << "the dialog waits until launch has returned";
  EXPECT_EQ(platform.stateLine(), "○ Mac не подключён к ассистенту");
  // The answer has to be queued before runPosted, since the posted work opens the dialog and takes
  // its answer at once. Here button 1 is pressed with an empty text field.
  platform.alertAnswers.push_back({1, ""});  // Отмена
  platform.runPosted();
  ASSERT_EQ(platform.alerts.size(), 1u);
  EXPECT_EQ(platform.alerts[0].messageText, "Подключить Mac к ассистенту Tavrix");
  EXPECT_TRUE(platform.launches.empty());
}

TEST_F(ShellTest, WithDeviceRecordAgentStartsBeforeFirstRefresh) {
  writeDevice();
  // Written before the start so that the first refresh finds it. An online state counts only while
  // an agent exists, so the row checked below also proves the order of launch and refresh.
  writeStatus(R"({"state":"online","paused":false,"sessions":0})");
  start();
  ASSERT_EQ(platform.launches.size(), 1u);
  EXPECT_EQ(platform.launches[0].arguments, std::vector<std::string>{"run"});
  // The first refresh already saw an agent: the online row, not "starting".
  EXPECT_EQ(platform.stateLine(), "● На связи — ассистент может открыть браузер");
  platform.runPosted();
  EXPECT_TRUE(platform.alerts.empty());
}

TEST_F(ShellTest, TimerRefreshesEveryTwoSecondsAndHoldsTheAppWeakly) {
  writeDevice();
  start();
  EXPECT_NE(indexOf(platform.calls, "timer 2000ms"), platform.calls.size());
  EXPECT_EQ(platform.stateLine(), "… Подключаюсь");
  // Changing the file alone alters nothing in the menu; the state line follows when the timer
  // fires and the file is read again.
  writeStatus(R"({"state":"offline"})");
  EXPECT_EQ(platform.fireTimers(), 1);
  EXPECT_EQ(platform.stateLine(), "○ Нет связи с " + std::string(endpoints::serviceHost));

  // The timer does not keep the application alive.
  std::weak_ptr<App> weak = app;
  app.reset();
  // The fixture held the last strong reference, so expiry shows that neither the timer nor queued
  // work owns the application. Firing both afterwards must then be harmless.
  EXPECT_TRUE(weak.expired());
  platform.fireTimers();
  platform.runPosted();
}

TEST_F(ShellTest, FirstLaunchRuleSwitchesStartAtLoginOnOnce) {
  struct Case {
    const char* name;
    bool plistPresent;
    std::optional<bool> loginAsked;
    bool expectWrite;
    std::optional<bool> expectAsked;
  };
  // The plist is written only if it is absent and loginAsked is not true, and a write leaves the
  // flag true. For "asked flag false" that means one write and the flag going from false to true;
  // with a plist present and no flag, the flag stays unset.
  const Case cases[] = {
      {"first launch", false, std::nullopt, true, true},
      {"switched off by the user", false, true, false, true},
      {"asked flag false", false, false, true, true},
      {"agent's plist present", true, std::nullopt, false, std::nullopt},
      {"plist present and asked", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, platform and application, so a flag or plist from one case
    // cannot decide the next.
    tvx::test::TempDir dir;
    FakePlatform p;
    AppPaths ap = appPaths(dir.path(), "/nowhere/agent");
    if (c.plistPresent) write(ap.plistURL, "agent's own");
    if (c.loginAsked) p.defaults["loginAsked"] = *c.loginAsked;
    auto a = std::make_shared<App>(p, ap);
    a->applicationDidFinishLaunching();
    EXPECT_EQ(p.plistsWritten.size(), c.expectWrite ? 1u : 0u);
    if (c.expectAsked)
      EXPECT_EQ(p.defaults.at("loginAsked"), *c.expectAsked);
    else
      EXPECT_FALSE(p.defaults.contains("loginAsked"));
    // The check mark follows the plist, whether just written or found there. In the "switched off
    // by the user" case both operands are false, so the item stays unchecked.
    EXPECT_EQ(p.item(Action::toggleLogin)->checked, c.expectWrite || c.plistPresent);
    if (c.plistPresent) {
      EXPECT_EQ(tvx::test::slurp(ap.plistURL), "agent's own");
    }
  }
}

TEST_F(ShellTest, FirstLaunchRuleRunsBeforeTheAgentStarts) {
  writeDevice();
  start();
  const std::size_t written = indexOf(platform.calls, "writePropertyList " + paths.plistURL.string());
  const std::size_t asked = indexOf(platform.calls, "setBool loginAsked true");
  const std::size_t started = indexOf(platform.calls, "launch " + paths.agentURL.string() + " run");
  EXPECT_LT(written, asked);
  EXPECT_LT(asked, started);
  // Closes the chain: written < asked < started < size() can hold only if all three calls were
  // recorded, since an absent one would give size() itself.
  EXPECT_LT(started, platform.calls.size());
}

TEST_F(ShellTest, OpenActionsOpenTheirPages) {
  start();
  ASSERT_TRUE(platform.item(Action::openCabinet)->choose());
  ASSERT_TRUE(platform.item(Action::openScreen)->choose());
  ASSERT_TRUE(platform.item(Action::openLog)->choose());
  EXPECT_EQ(platform.openedURLs,
            (std::vector<std::string>{std::string(endpoints::webBase) + "/#mac", std::string(endpoints::webBase) + "/screen"}));
  // Spelled out from the host instead of webBase, which pins the scheme and the /app path
  // literally.
  EXPECT_EQ(paths.cabinet, "https://" + std::string(endpoints::serviceHost) + "/app/#mac");
  // The log file itself, not its folder.
  EXPECT_EQ(platform.openedFiles, std::vector<std::filesystem::path>{paths.logURL});
  EXPECT_EQ(paths.logURL.filename(), "agent.log");
}

// The assistant's folder: the one status.json names, else Downloads/Tavrix,
// shown as a folder (never opened as a file or an application) and made,
// private, when the agent has not made it yet.
TEST_F(ShellTest, TheAssistantsFolderOpensInTheFileManager) {
  start();
  ASSERT_TRUE(platform.item(Action::openFolder)->choose());
  const std::filesystem::path downloads = paths.home / "Downloads" / "Tavrix";
  EXPECT_EQ(platform.shownFolders, std::vector<std::filesystem::path>{downloads});
  EXPECT_TRUE(std::filesystem::is_directory(downloads));
  EXPECT_EQ(std::filesystem::status(downloads).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(platform.openedFiles.empty());

  const std::filesystem::path named = paths.home / "Elsewhere";
  for (const auto& [folder, shown] : {std::pair{named.string(), named}, std::pair{std::string("relative/x"), downloads}}) {
    writeStatus(nlohmann::json{{"state", "online"}, {"folder", folder}}.dump());
    platform.shownFolders.clear();
    ASSERT_TRUE(platform.item(Action::openFolder)->choose());
    EXPECT_EQ(platform.shownFolders, std::vector<std::filesystem::path>{shown}) << folder;
  }
}

TEST_F(ShellTest, ConstantsFollowTheHomeFolder) {
  // These folders need not exist, as the checks only compare the composed paths.
  const AppPaths p = appPaths("/Users/anna", "/A.app/Contents/Resources/agent");
  EXPECT_EQ(p.base, "/Users/anna/Library/Application Support/Tavrix");
  EXPECT_EQ(p.statusURL, "/Users/anna/Library/Application Support/Tavrix/status.json");
  EXPECT_EQ(p.cfgURL, "/Users/anna/Library/Application Support/Tavrix/device.json");
  EXPECT_EQ(p.plistURL, "/Users/anna/Library/LaunchAgents/ai.tavrix.browser.plist");
  EXPECT_EQ(bundledAgent("/Applications/Tavrix Browser.app"),
            "/Applications/Tavrix Browser.app/Contents/Resources/agent");
}

TEST_F(ShellTest, QuitTerminatesOnlyAfterTheAgentHasExited) {
  writeDevice();
  start();
  ASSERT_TRUE(platform.item(Action::quitApp)->choose());
  const auto& calls = platform.calls;
  const std::size_t sigterm = indexOf(calls, "SIGTERM 1000");
  // Terminating before this wait had returned could leave the agent running after the application
  // is gone.
  const std::size_t wait = indexOf(calls, "wait 1000");
  const std::size_t end = indexOf(calls, "terminate");
  EXPECT_LT(sigterm, wait);
  EXPECT_LT(wait, end);
  EXPECT_LT(end, calls.size());
  EXPECT_EQ(agentInput(0).written, "quit\n");
  EXPECT_EQ(app->agent(), nullptr);
}

TEST_F(ShellTest, SecondInstanceExitsBeforeAnyInterface) {
  // Our own process is in the list too, so the rule must look for a pid other than getpid() and
  // not just for a non-empty list.
  platform.runningApps = {::getpid(), ::getpid() + 100000};
  EXPECT_EQ(runApplication(platform, paths), 0);
  EXPECT_FALSE(platform.launched);
  // Here equality with size() is the wanted result: the call never happened.
  EXPECT_EQ(indexOf(platform.calls, "newStatusItem"), platform.calls.size());
  EXPECT_EQ(indexOf(platform.calls, "accessory"), platform.calls.size());
}

TEST_F(ShellTest, SoleInstanceRunsAsAccessoryWithBrokenPipesIgnored) {
  platform.runningApps = {::getpid()};
  // Signal dispositions belong to the whole process, and another test may already have ignored
  // SIGPIPE. Starting from the default makes the last check depend on runApplication.
  std::signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(runApplication(platform, paths), 0);
  EXPECT_TRUE(platform.launched);
  EXPECT_LT(indexOf(platform.calls, "accessory"), indexOf(platform.calls, "run"));
  // Filled by a sigaction call whose new action is null, which reads the disposition without
  // changing it. While SIGPIPE is ignored, writing to an agent that has ended returns an error
  // instead of killing the application.
  struct sigaction current{};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace tvx::app::test
