// After an installed update: the agent ends so that the new version takes over.
// Under the menu-bar application, the application sees its agent end with its
// own bundle replaced and opens the new one; under launchd, the job's
// KeepAlive starts the new agent after an exit with status 1. No script runs
// and no Apple event is sent.
#include <cstdio>
#include <cstdlib>

#include "agent/process.hpp"
#include "agent/update/update.hpp"

namespace tvx {

void restartAfterUpdate(const AgentProcess& process) {
  if (process.switches.noRestart) return;
  std::fflush(nullptr);
  // No clean-up: other threads are still running and the new version takes over.
  std::_Exit(1);
}

}  // namespace tvx
