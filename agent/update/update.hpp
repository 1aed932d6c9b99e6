// Self-update: the throttled check of the update server and, when a newer
// version is there, its verified installation.
#pragma once

#include "agent/update/outcome.hpp"
#include "agent/update/throttle.hpp"

namespace tvx {

struct AgentProcess;

// Checks for a newer version when throttle lets it (always when forced) and
// installs it. A failure is logged here and keeps unforced checks away for 6
// hours. The caller owns the throttle for as long as it checks (the run loop:
// the life of the process). Called by one thread at a time (the run loop, or
// the "selfupdate" command); blocks for the whole attempt.
UpdateOutcome maybeUpdate(const AgentProcess& process, UpdateThrottle& throttle, bool forced);

// After an installed update: ends the process (status 1) to start the new
// version, at once when no session is open. Otherwise the end waits on a
// thread of its own until the last session has ended, or for
// timings.updateRestartWait at most (logged either way), and this returns
// true: the caller goes on serving meanwhile and checks for no further
// update. Returns false, and ends nothing, when restarting is switched off
// (TVX_UPDATE_NORESTART). Called by the run loop's thread.
bool restartAfterUpdate(AgentProcess& process);

}  // namespace tvx
