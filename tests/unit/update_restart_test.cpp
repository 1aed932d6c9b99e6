// The restart after an installed update: the exit with status 1 that hands
// over to the new version, nothing started on the way, and open sessions
// holding it until they end or the wait runs out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "agent/log.hpp"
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
  sandbox.process().status.changeSessions(+1);
  EXPECT_FALSE(restartAfterUpdate(sandbox.process()));
  EXPECT_TRUE(sandbox.tools().calls().empty());
  EXPECT_TRUE(sandbox.logLines().empty());
}

TEST(Restart, EndsWithStatus1AndStartsNothingWhoeverRunsTheAgent) {
  for (const char* parent : {"1", ""}) {
    AgentSandbox sandbox;
    ScopedSwitch underParent(sandbox.process(), "TVX_PARENT", parent);
    EXPECT_EXIT((void)restartAfterUpdate(sandbox.process()), ExitedWithCode(1), "") << parent;
    // No osascript asking the application to quit, no open: the application
    // relaunches itself, launchd restarts its job.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sandbox.tools().calls().empty()) << parent;
  }
}

// Sessions open at the update hold the restart: the call returns and the old
// version goes on; the process ends with status 1 once the last has ended.
TEST(Restart, OpenSessionsHoldTheRestartUntilTheLastHasEnded) {
  AgentSandbox sandbox;
  AgentProcess& process = sandbox.process();
  EXPECT_EXIT(
      {
        setLogSink(nullptr);  // the log on standard error, where the test reads it
        process.status.changeSessions(+2);
        if (!restartAfterUpdate(process)) std::_Exit(7);
        for (const char* said : {"one ends\n", "the last ends\n"}) {
          std::this_thread::sleep_for(200ms);
          std::fputs(said, stderr);
          process.status.changeSessions(-1);
        }
        std::this_thread::sleep_for(10s);
        std::_Exit(8);
      },
      ExitedWithCode(1),
      "перезапуск в новую версию — когда закончатся открытые сеансы \\(2\\), но не позже чем через 30 мин\n"
      "one ends\nthe last ends\n[0-9/: ]+сеансы закончились — перезапуск в новую версию\n$");
}

// The wait has a limit: sessions still open then are ended with the process,
// and the log says so.
TEST(Restart, SessionsThatOutlastTheWaitEndWithTheProcessAndTheLogSaysSo) {
  AgentSandbox sandbox;
  AgentProcess& process = sandbox.process();
  process.timings.updateRestartWait = 300ms;
  EXPECT_EXIT(
      {
        setLogSink(nullptr);
        process.status.changeSessions(+1);
        const auto start = std::chrono::steady_clock::now();
        if (!restartAfterUpdate(process)) std::_Exit(7);
        std::this_thread::sleep_for(250ms);
        std::fputs(std::chrono::steady_clock::now() - start < 300ms ? "waiting\n" : "late\n", stderr);
        std::this_thread::sleep_for(10s);
        std::_Exit(8);
      },
      ExitedWithCode(1),
      "не позже чем через 300 мс\nwaiting\n[0-9/: ]+сеансы всё ещё открыты \\(1\\) через 300 мс после обновления — "
      "перезапуск в новую версию\n$");
}

}  // namespace
}  // namespace tvx
