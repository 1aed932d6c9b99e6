#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sys/spawn.hpp"

namespace tvx {
namespace {

using ::testing::HasSubstr;

TEST(RunCapturing, CollectsStandardOutputAndOptionallyStandardError) {
  const std::vector<std::string> both = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"};
  Completed plain = runCapturing(both);
  EXPECT_EQ(plain.output, "out\n");
  ASSERT_FALSE(plain.status);
  EXPECT_EQ(plain.status.error().text, "exit status 3");

  Completed merged = runCapturing(both, Collect::stderrToo);
  EXPECT_EQ(merged.output, "out\nerr\n");
}

TEST(RunCapturing, ProgramsThatCannotStartOrAreKilledAreErrors) {
  Completed missing = runCapturing({"tvx-no-such-program"});
  ASSERT_FALSE(missing.status);
  EXPECT_THAT(missing.status.error().text, HasSubstr("tvx-no-such-program: No such file"));

  Completed killed = runCapturing({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(killed.status);
  EXPECT_EQ(killed.status.error().text, "signal 9");
}

TEST(RunWaiting, ChildGetsNoInputAndItsOwnEnvironmentAdditions) {
  // Standard input is the null device: cat ends at once.
  EXPECT_TRUE(runWaiting({"/bin/sh", "-c", "cat"}));
  SpawnOptions options;
  options.env = {{"TVX_SPAWN_PROBE", "42"}};
  auto pid = spawnProcess({"/bin/sh", "-c", "test \"$TVX_SPAWN_PROBE\" = 42"}, options);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(waitFor(*pid));
}

}  // namespace
}  // namespace tvx
