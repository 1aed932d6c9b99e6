// Start at login: the login property list written and deleted from the menu.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tests/support/app_fixture.hpp"

namespace tvx::app::test {
namespace {

class LoginTest : public AppTest {
 protected:
  void SetUp() override {
    platform.defaults["loginAsked"] = true;  // no first-launch write
    start();
  }
};

TEST_F(LoginTest, SwitchingOnWritesTheFiveKeysWithTheRunningExecutable) {
  platform.executable = "/Applications/Tavrix Browser.app/Contents/MacOS/Tavrix Browser";
  ASSERT_TRUE(platform.item(Action::toggleLogin)->choose());
  ASSERT_EQ(platform.plistsWritten.size(), 1u);
  const PlistDict expected = {
      {"Label", std::string("ai.tavrix.browser")},
      {"ProgramArguments", std::vector<std::string>{"/Applications/Tavrix Browser.app/Contents/MacOS/Tavrix Browser"}},
      {"RunAtLoad", true},
      {"ProcessType", std::string("Interactive")},
      {"LimitLoadToSessionType", std::string("Aqua")},
  };
  EXPECT_EQ(platform.plistsWritten[0], expected);
  EXPECT_TRUE(std::filesystem::exists(paths.plistURL));
  EXPECT_TRUE(platform.item(Action::toggleLogin)->checked);
}

TEST_F(LoginTest, SwitchingOffDeletesWhicheverPlistIsThere) {
  write(paths.plistURL, "<plist>the agent's job</plist>");
  platform.fireTimers();
  EXPECT_TRUE(platform.item(Action::toggleLogin)->checked);
  ASSERT_TRUE(platform.item(Action::toggleLogin)->choose());
  EXPECT_FALSE(std::filesystem::exists(paths.plistURL));
  EXPECT_FALSE(platform.item(Action::toggleLogin)->checked);
  EXPECT_TRUE(platform.plistsWritten.empty());
}

TEST_F(LoginTest, NoExecutableMeansNothingIsWritten) {
  platform.executable.reset();
  ASSERT_TRUE(platform.item(Action::toggleLogin)->choose());
  EXPECT_TRUE(platform.plistsWritten.empty());
  EXPECT_FALSE(std::filesystem::exists(paths.plistURL));
  EXPECT_FALSE(platform.item(Action::toggleLogin)->checked);
}

TEST_F(LoginTest, MissingLaunchAgentsFolderIsCreated) {
  ASSERT_FALSE(std::filesystem::exists(paths.plistURL.parent_path()));
  app->installLogin();
  EXPECT_TRUE(std::filesystem::exists(paths.plistURL));
}

TEST_F(LoginTest, UnwritableFolderLeavesTheItemOffWithoutAMessage) {
  // A file where the LaunchAgents folder should be: no folder, no plist, as for
  // a folder without write permission (and also when the tests run as root).
  write(paths.plistURL.parent_path(), "not a folder");
  ASSERT_TRUE(platform.item(Action::toggleLogin)->choose());
  EXPECT_FALSE(std::filesystem::exists(paths.plistURL));
  EXPECT_FALSE(platform.item(Action::toggleLogin)->checked);
  EXPECT_TRUE(platform.alerts.empty());
}

TEST_F(LoginTest, ReadOnlyFolderLeavesTheItemOff) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  std::filesystem::create_directories(paths.plistURL.parent_path());
  std::filesystem::permissions(paths.plistURL.parent_path(), std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_exec);
  ASSERT_TRUE(platform.item(Action::toggleLogin)->choose());
  EXPECT_FALSE(std::filesystem::exists(paths.plistURL));
  EXPECT_FALSE(platform.item(Action::toggleLogin)->checked);
}

TEST_F(LoginTest, UndeletableEntryKeepsTheItemOn) {
  // Something that cannot be deleted: a folder with content at the plist's path.
  write(paths.plistURL / "inner", "x");
  ASSERT_TRUE(platform.item(Action::toggleLogin)->choose());
  EXPECT_TRUE(std::filesystem::exists(paths.plistURL));
  EXPECT_TRUE(platform.item(Action::toggleLogin)->checked);
  EXPECT_TRUE(platform.alerts.empty());
}

// Since macOS 13 the user can switch start at login off in System Settings
// (Login Items, "Allow in the Background") while the file stays: the check
// mark follows what the system says of the file, and "requires approval"
// shows a line that opens Login Items. macOS 12 says nothing: the file decides.
TEST_F(LoginTest, TheTickIsWhatSystemSettingsSay) {
  struct Case {
    bool file;
    std::optional<LoginItemStatus> status;
    bool checked;
    bool approvalLine;
  };
  const Case cases[] = {
      {true, std::nullopt, true, false},  // macOS 12
      {true, LoginItemStatus::enabled, true, false},
      {true, LoginItemStatus::requiresApproval, false, true},
      // Not looked at by the system yet: taken up at the next login.
      {true, LoginItemStatus::notRegistered, true, false},
      {true, LoginItemStatus::notFound, true, false},
      {false, std::nullopt, false, false},
      {false, LoginItemStatus::enabled, false, false},  // an entry left over: no file, nothing starts
      {false, LoginItemStatus::requiresApproval, false, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(paths.plistURL);
    if (c.file) write(paths.plistURL, "<plist/>");
    platform.loginStatus = c.status;
    platform.fireTimers();
    SCOPED_TRACE(std::to_string(c.file) + " " + std::to_string(c.status ? static_cast<int>(*c.status) : -1));
    EXPECT_EQ(platform.item(Action::toggleLogin)->checked, c.checked);
    EXPECT_EQ(!platform.item(Action::openLoginItems)->hidden, c.approvalLine);
  }
  EXPECT_EQ(platform.loginStatusAsked.back(), paths.plistURL);
}

TEST_F(LoginTest, SwitchedOffInSystemSettingsTheMenuOpensLoginItems) {
  write(paths.plistURL, "<plist>the application's login item</plist>");
  platform.loginStatus = LoginItemStatus::requiresApproval;
  platform.fireTimers();
  ASSERT_TRUE(platform.item(Action::openLoginItems)->choose());
  // The unticked item means "switch it on", which only the user can do there:
  // it opens Login Items too, and the file stays.
  ASSERT_TRUE(platform.item(Action::toggleLogin)->choose());
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "openLoginItemsSettings"), 2);
  EXPECT_EQ(tvx::test::slurp(paths.plistURL), "<plist>the application's login item</plist>");
  EXPECT_TRUE(platform.plistsWritten.empty());

  // Switched on there: ticked, the line gone.
  platform.loginStatus = LoginItemStatus::enabled;
  platform.fireTimers();
  EXPECT_TRUE(platform.item(Action::toggleLogin)->checked);
  EXPECT_TRUE(platform.item(Action::openLoginItems)->hidden);
  EXPECT_FALSE(platform.item(Action::openLoginItems)->choose());
}

// Opened from Gatekeeper's temporary copy of a download or from a disk image:
// no login item for a path that is gone after this run, a line in the menu,
// and the login item explains how to install instead of switching.
TEST(LoginPlaceTest, ATemporaryPlaceWritesNoLoginItemAndExplains) {
  tvx::test::TempDir home;
  FakePlatform platform;
  const AppPaths paths = appPaths(home.path() / "home", "/x/agent");
  platform.executable =
      "/private/var/folders/q1/x2/T/AppTranslocation/9C1B/d/Tavrix Browser.app/Contents/MacOS/Tavrix Browser";
  auto app = std::make_shared<App>(platform, paths);
  app->applicationDidFinishLaunching();  // first launch: would switch start at login on
  EXPECT_EQ(app->place(), AppPlace::translocated);
  EXPECT_TRUE(platform.plistsWritten.empty());
  EXPECT_FALSE(platform.boolForKey("loginAsked")) << "the first launch from the lasting place still asks";
  EXPECT_EQ(platform.menu().entries.at(3)->title, "⚠ Открыто из временной папки — перенесите в «Программы»");
  EXPECT_FALSE(platform.menu().entries.at(3)->enabled);

  // A login file already there (the agent's job, say) is neither written nor deleted.
  std::filesystem::create_directories(paths.plistURL.parent_path());
  std::ofstream(paths.plistURL) << "<plist/>";
  platform.alertAnswers = {{0, ""}, {1, ""}};
  for (int choice = 0; choice < 2; ++choice) ASSERT_TRUE(platform.item(Action::toggleLogin)->choose());
  ASSERT_EQ(platform.alerts.size(), 2u);
  EXPECT_EQ(platform.alerts[0].messageText, "Перенесите Tavrix Браузер в «Программы»");
  EXPECT_EQ(platform.openedFiles, std::vector<std::filesystem::path>{"/Applications"});
  EXPECT_TRUE(platform.plistsWritten.empty());
  EXPECT_EQ(tvx::test::slurp(paths.plistURL), "<plist/>");
}

}  // namespace
}  // namespace tvx::app::test
