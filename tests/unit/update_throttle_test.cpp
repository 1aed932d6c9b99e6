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
using test::ScopedEnv;

class Throttle : public ::testing::Test {
 protected:
  AgentSandbox sandbox;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  UpdateThrottle throttle{[this] { return now; }};
  int attempts = 0;
  UpdateOutcome next;  // what the next attempt returns

  UpdateOutcome check(bool forced = false) {
    return throttle.maybeUpdate(forced, [this] {
      ++attempts;
      return next;
    });
  }
};

TEST_F(Throttle, FirstCallChecksThenNotAgainFor10Minutes) {
  check();
  EXPECT_EQ(attempts, 1);
  now += 5min;
  check();
  EXPECT_EQ(attempts, 1);
  now += 5min - 1ms;
  check();
  EXPECT_EQ(attempts, 1);
  now += 1ms;
  check();
  EXPECT_EQ(attempts, 2);
}

TEST_F(Throttle, ForcedCallsAlwaysCheckAndCountAsAnAttempt) {
  check(true);
  check(true);
  EXPECT_EQ(attempts, 2);
  now += 5min;
  check();
  EXPECT_EQ(attempts, 2);
}

TEST_F(Throttle, AFailureKeepsUnforcedChecksAwayFor6HoursAndIsLogged) {
  next = {false, Error{"сервер недоступен"}};
  const UpdateOutcome failed = check();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text, "сервер недоступен");
  EXPECT_FALSE(failed.updated);
  EXPECT_THAT(sandbox.logLines(),
              ::testing::ElementsAre("обновление не удалось, работаю на 0.4.1: сервер недоступен"));

  next = {};
  now += 10min;
  check();
  now += 6h - 10min - 1ms;
  check();
  EXPECT_EQ(attempts, 1);
  now += 1ms;
  check();
  EXPECT_EQ(attempts, 2);
}

TEST_F(Throttle, AForcedCallRunsDuringTheBackOffAndAFailureThereBacksOffToo) {
  next = {false, Error{"first"}};
  check();
  now += 1h;
  next = {false, Error{"second"}};
  check(true);
  EXPECT_EQ(attempts, 2);
  next = {};
  now += 6h - 1ms;  // 6 hours after the first failure, not after the second
  check();
  EXPECT_EQ(attempts, 2);
  now += 1ms;
  check();
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(sandbox.logLines().size(), 2u);
}

TEST_F(Throttle, NothingNewerOrAnInstalledUpdateSetsNoBackOff) {
  next = {};
  EXPECT_FALSE(check().error);
  next = {true, std::nullopt};
  now += 10min;
  EXPECT_TRUE(check().updated);
  now += 10min;
  check();
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(sandbox.logLines().empty());
}

TEST_F(Throttle, NoUpdateSwitchesEveryCheckOff) {
  ScopedEnv off("TVX_NO_UPDATE", "1");
  next = {false, Error{"must not run"}};
  for (bool forced : {false, true}) {
    const UpdateOutcome outcome = check(forced);
    EXPECT_FALSE(outcome.updated);
    EXPECT_FALSE(outcome.error);
  }
  EXPECT_EQ(attempts, 0);
}

TEST_F(Throttle, AnEmptyNoUpdateCountsAsUnset) {
  ScopedEnv off("TVX_NO_UPDATE", "");
  check();
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace tvx
