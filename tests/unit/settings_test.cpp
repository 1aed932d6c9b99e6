/*
 * Checks how environment variables become the agent's settings: first the lookup with its
 * fallback, then the settings built on it. Each test pins the variables it depends on through
 * ScopedEnv before reading them, so the machine's own HOME cannot sway the result.
 */
#include <gtest/gtest.h>

#include "agent/settings.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx {
namespace {

using test::ScopedEnv;

TEST(Env, EmptyCountsAsUnset) {
  ScopedEnv set("TVX_PROBE", "value"), empty("TVX_EMPTY", ""), unset("TVX_UNSET", std::nullopt);
  EXPECT_EQ(env("TVX_PROBE", "fallback"), "value");
  EXPECT_EQ(env("TVX_EMPTY", "fallback"), "fallback");
  EXPECT_EQ(env("TVX_UNSET", "fallback"), "fallback");
  EXPECT_EQ(env("TVX_UNSET"), "");
}

// The empty TVX_HOME counts as unset here too, so the folder comes from HOME.
TEST(Settings, DefaultsFollowHome) {
  ScopedEnv home("HOME", "/Users/ann"), api("TVX_API", std::nullopt), custom("TVX_HOME", "");
  const Settings s = settingsFromEnvironment("agent");
  EXPECT_EQ(s.apiBase, "https://tavrix.ai/app");
  EXPECT_EQ(s.home, "/Users/ann");
  EXPECT_EQ(s.supportDir, "/Users/ann/Library/Application Support/Tavrix");
  EXPECT_EQ(s.cfgPath, "/Users/ann/Library/Application Support/Tavrix/device.json");
  EXPECT_EQ(s.profileDir, "/Users/ann/Library/Application Support/Tavrix/Chrome");
}

TEST(Settings, VariablesReplaceDefaultsUnchanged) {
  ScopedEnv home("HOME", "/Users/ann"), api("TVX_API", " http://127.0.0.1:9/app/ "),
      custom("TVX_HOME", "/tmp/tvx//support/");
  const Settings s = settingsFromEnvironment("agent");
  EXPECT_EQ(s.apiBase, " http://127.0.0.1:9/app/ ");  // used as given: no trimming
  EXPECT_EQ(s.cfgPath, "/tmp/tvx/support/device.json");
}

// With no home the folder must stay relative and not turn into /Library at the root of the disk.
TEST(Settings, NoHomeGivesRelativeSupportFolder) {
  ScopedEnv home("HOME", std::nullopt), custom("TVX_HOME", std::nullopt);
  const Settings s = settingsFromEnvironment("agent");
  EXPECT_EQ(s.home, "");
  EXPECT_EQ(s.supportDir, "Library/Application Support/Tavrix");
}

}  // namespace
}  // namespace tvx
