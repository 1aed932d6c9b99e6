// How often an update attempt really runs: the 10-minute throttle, the 6-hour
// back-off after a failure, TVX_NO_UPDATE, on an injected monotonic clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/update/throttle.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using test::AgentSandbox;
using test::ScopedSwitch;

// Each test gets its own sandbox, clock and throttle. check() passes maybeUpdate a callback that
// counts its runs and returns next, so attempts shows whether the throttle let a call through.
class Throttle : public ::testing::Test {
 protected:
  AgentSandbox sandbox;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The lambda reads now afresh on each call, so adding to now moves the throttle's time without
  // sleeping.
  UpdateThrottle throttle{sandbox.process(), [this] { return now; }};
  int attempts = 0;
  UpdateOutcome next = false;  // what the next attempt returns

  UpdateOutcome check(bool forced = false) {
    return throttle.maybeUpdate(forced, [this] {
      ++attempts;
      return next;
    });
  }
};

TEST_F(Throttle, FirstCallChecksThenNotAgainFor10Minutes) {
  (void)check();
  EXPECT_EQ(attempts, 1);
  now += 5min;
  (void)check();
  EXPECT_EQ(attempts, 1);
  now += 5min - 1ms;
  (void)check();
  EXPECT_EQ(attempts, 1);
  // One millisecond earlier the check was still held back; at exactly 10 minutes it runs, so the
  // boundary itself counts as elapsed.
  now += 1ms;
  (void)check();
  EXPECT_EQ(attempts, 2);
}

TEST_F(Throttle, ForcedCallsAlwaysCheckAndCountAsAnAttempt) {
  (void)check(true);
  (void)check(true);
  EXPECT_EQ(attempts, 2);
  // An unforced call 5 minutes after forced ones is held back: a forced attempt starts the 10
  // minutes too.
  now += 5min;
  (void)check();
  EXPECT_EQ(attempts, 2);
}

TEST_F(Throttle, AFailureKeepsUnforcedChecksAwayFor6HoursAndIsLogged) {
  next = fail("сервер недоступен");
  const UpdateOutcome failed = check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "сервер недоступен");
  EXPECT_FALSE(failed.value_or(false));
  EXPECT_THAT(sandbox.logLines(),
              ::testing::ElementsAre("обновление не удалось, работаю на 0.4.1: сервер недоступен"));

  next = false;
  now += 10min;
  (void)check();
  // Now 1 ms short of 6 hours after the failure. The 10-minute limit alone would have let both of
  // these calls run.
  now += 6h - 10min - 1ms;
  (void)check();
  EXPECT_EQ(attempts, 1);
  now += 1ms;
  (void)check();
  EXPECT_EQ(attempts, 2);
}

TEST_F(Throttle, AForcedCallRunsDuringTheBackOffAndAFailureThereBacksOffToo) {
  next = fail("first");
  (void)check();
  now += 1h;
  next = fail("second");
  (void)check(true);
  EXPECT_EQ(attempts, 2);
  next = false;
  now += 6h - 1ms;  // 6 hours after the first failure, not after the second
  (void)check();
  EXPECT_EQ(attempts, 2);
  // Seven hours after the first failure and exactly six after the second, which therefore moved
  // the back-off.
  now += 1ms;
  (void)check();
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(sandbox.logLines().size(), 2u);
}

TEST_F(Throttle, NothingNewerOrAnInstalledUpdateSetsNoBackOff) {
  next = false;
  // Tests that the outcome holds a value and no error; the value itself is false here.
  EXPECT_TRUE(check());
  next = true;
  now += 10min;
  EXPECT_TRUE(check().value_or(false));
  now += 10min;
  (void)check();
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(sandbox.logLines().empty());
}

TEST_F(Throttle, NoUpdateSwitchesEveryCheckOff) {
  ScopedSwitch off(sandbox.process(), "TVX_NO_UPDATE", "1");
  next = fail("must not run");
  for (bool forced : {false, true}) {
    const UpdateOutcome outcome = check(forced);
    EXPECT_FALSE(outcome.value_or(false));
    // With the line above this pins a success holding false: a switched-off check is not an error.
    EXPECT_TRUE(outcome);
  }
  EXPECT_EQ(attempts, 0);
}

TEST_F(Throttle, AnEmptyNoUpdateCountsAsUnset) {
  ScopedSwitch off(sandbox.process(), "TVX_NO_UPDATE", "");
  (void)check();
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace tvx
