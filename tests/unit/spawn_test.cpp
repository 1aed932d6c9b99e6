#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <chrono>

#include "common/sys/fd.hpp"
#include "common/sys/spawn.hpp"
#include "tests/support/sandbox.hpp"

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

  Completed apart = runCapturing(both, Collect::apart);
  EXPECT_EQ(apart.output, "out\n");
  EXPECT_EQ(apart.errors, "err\n");
  ASSERT_FALSE(apart.status);
  EXPECT_EQ(apart.status.error().text, "exit status 3");
}

TEST(RunCapturing, ProgramsThatCannotStartOrAreKilledAreErrors) {
  Completed missing = runCapturing({"tvx-no-such-program"});
  ASSERT_FALSE(missing.status);
  EXPECT_THAT(missing.status.error().text, HasSubstr("tvx-no-such-program: No such file"));

  Completed killed = runCapturing({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(killed.status);
  EXPECT_EQ(killed.status.error().text, "signal 9");
}

// The time limit holds after the program has closed its output: it is waited
// for with the deadline, and then its whole group is killed.
TEST(RunCapturing, AProgramThatClosesItsOutputAndStaysIsKilledAtTheLimit) {
  test::TempDir dir;
  const std::string pidFile = (dir.path() / "pid").string();
  const auto started = std::chrono::steady_clock::now();
  Completed run = runCapturing({"/bin/sh", "-c", "echo 0.4.2; echo $$ > '" + pidFile + "'; exec >&- 2>&-; exec sleep 600"},
                               Collect::stderrToo, {4096, std::chrono::milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(run.output, "0.4.2\n");
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().text, "не закончилась за 300 мс");
  const pid_t pid = std::stoi(test::slurp(pidFile));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process left
}

// With its whole tree held, a run ends as its program did, starts where it
// is told and hands the program nothing of this process's; a program that
// cannot start fails as it would without.
TEST(RunCapturing, AWholeTreeRunEndsAsItsProgramDoes) {
  const CaptureLimits tree{4096, std::chrono::seconds(10), true};
  Completed ended = runCapturing({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, Collect::apart, tree);
  EXPECT_EQ(ended.output, "out\n");
  EXPECT_EQ(ended.errors, "err\n");
  ASSERT_FALSE(ended.status);
  EXPECT_EQ(ended.status.error().text, "exit status 3");

  Completed killed = runCapturing({"/bin/sh", "-c", "kill -9 $$"}, Collect::stdoutOnly, tree);
  ASSERT_FALSE(killed.status);
  EXPECT_EQ(killed.status.error().text, "signal 9");

  Completed missing = runCapturing({"/tvx-no-such-folder/program"}, Collect::stdoutOnly, tree);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().text, "/tvx-no-such-folder/program: No such file or directory");

  // A child left behind that ends by itself in time is waited for.
  Completed waited = runCapturing({"/bin/sh", "-c", "(sleep 0.2; echo late) & echo now"}, Collect::stdoutOnly, tree);
  ASSERT_TRUE(waited.status) << waited.status.error().text;
  EXPECT_EQ(waited.output, "now\nlate\n");

  test::TempDir dir;
  UniqueFd held(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd open(::open("/dev/null", O_RDONLY));  // not close-on-exec: still not the child's
  Completed listed = runCapturing({"/bin/sh", "-c", "pwd -P; ls /proc/self/fd"}, Collect::stdoutOnly,
                                  tree, held.get());
  ASSERT_TRUE(listed.status) << listed.status.error().text;
  // The folder, then the descriptors ls sees: 0, 1, 2 and its own listing's.
  EXPECT_THAT(listed.output, ::testing::MatchesRegex(std::filesystem::canonical(dir.path()).string() + "\n0\n1\n2\n3\n"));
}

// A process that left the program's session still belongs to its tree: the
// run has not ended while it lives, and the limit ends it.
TEST(RunCapturing, AWholeTreeRunEndsEvenAProcessInASessionOfItsOwn) {
  test::TempDir dir;
  const std::string pidFile = (dir.path() / "pid").string();
  Completed run = runCapturing(
      {"/bin/sh", "-c", "setsid sh -c 'echo $$ > \"" + pidFile + "\"; exec sleep 600' >/dev/null 2>&1 & echo started"},
      Collect::stdoutOnly, {4096, std::chrono::milliseconds(500), true});
  EXPECT_EQ(run.output, "started\n");
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().text, "не закончилась за 500 мс");
  const pid_t pid = std::stoi(test::slurp(pidFile));
  EXPECT_TRUE(test::eventually([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5)));
}

TEST(RunCapturing, StartsTheProgramInAHeldFolder) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "held");
  UniqueFd held(::open((dir.path() / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  // Renamed after it was opened: the program still starts in it.
  std::filesystem::rename(dir.path() / "held", dir.path() / "moved");
  Completed run = runCapturing({"/bin/sh", "-c", "pwd -P"}, Collect::stdoutOnly, {}, held.get());
  ASSERT_TRUE(run.status) << run.status.error().text;
  EXPECT_EQ(run.output, (std::filesystem::canonical(dir.path()) / "moved").string() + "\n");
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
