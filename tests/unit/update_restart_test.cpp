// The restart after an installed update: the exit with status 1 that hands
// over to the new version, and nothing started on the way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/update/update.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx {
namespace {

using namespace ::testing;
using namespace std::chrono_literals;
using test::AgentSandbox;
using test::ScopedSwitch;

TEST(Restart, NoRestartReturnsAndStartsNothing) {
  AgentSandbox sandbox;
  ScopedSwitch noRestart(sandbox.process(), "TVX_UPDATE_NORESTART", "1");
  ScopedSwitch parent(sandbox.process(), "TVX_PARENT", "1");
  restartAfterUpdate(sandbox.process());
  EXPECT_TRUE(sandbox.tools().calls().empty());
}

TEST(Restart, EndsWithStatus1AndStartsNothingWhoeverRunsTheAgent) {
  for (const char* parent : {"1", ""}) {
    AgentSandbox sandbox;
    ScopedSwitch underParent(sandbox.process(), "TVX_PARENT", parent);
    EXPECT_EXIT(restartAfterUpdate(sandbox.process()), ExitedWithCode(1), "") << parent;
    // No osascript asking the application to quit, no open: the application
    // relaunches itself, launchd restarts its job.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sandbox.tools().calls().empty()) << parent;
  }
}

}  // namespace
}  // namespace tvx
