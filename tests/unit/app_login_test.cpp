// Start at login: the login property list written and deleted from the menu.
#include <gtest/gtest.h>

#include <unistd.h>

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

}  // namespace
}  // namespace tvx::app::test
