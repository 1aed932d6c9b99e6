// Start at login: the login property list written and deleted from the menu.
#include <gtest/gtest.h>

#include <unistd.h>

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
