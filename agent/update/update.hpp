// Self-update: the throttled check of the update server and, when a newer
// version is there, its verified installation.
#pragma once

#include <optional>

#include "agent/error.hpp"

namespace tvx {

struct UpdateOutcome {
  bool updated = false;          // a newer bundle has just been installed
  std::optional<Error> error;    // why the check or installation failed
};

// Checks for a newer version when one is due (always when forced) and installs it.
UpdateOutcome maybeUpdate(bool forced);

}  // namespace tvx
