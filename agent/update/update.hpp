// Self-update: the throttled check of the update server and, when a newer
// version is there, its verified installation.
#pragma once

#include "agent/update/outcome.hpp"

namespace tvx {

// Checks for a newer version when one is due (always when forced) and installs
// it. A failure is logged here and keeps unforced checks away for 6 hours.
// Called by one thread at a time (the run loop, or the "selfupdate" command);
// blocks for the whole attempt.
UpdateOutcome maybeUpdate(bool forced);

// After an installed update: ends the process to start the new version. Returns
// only when restarting is switched off (TVX_UPDATE_NORESTART).
void restartAfterUpdate();

}  // namespace tvx
