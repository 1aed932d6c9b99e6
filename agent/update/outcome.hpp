// What one update attempt came to, for the attempt, the throttle and their callers.
#pragma once

#include "common/error.hpp"

namespace tvx {

// True when a newer bundle has just been installed; the error says why the
// check or the installation failed.
using UpdateOutcome = Result<bool>;

}  // namespace tvx
