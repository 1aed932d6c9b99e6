#include "agent/update/update.hpp"

#include "agent/update/install.hpp"
#include "agent/update/throttle.hpp"

namespace tvx {

UpdateOutcome maybeUpdate(bool forced) {
  // Lives as long as the process: a fresh agent checks at its first call.
  static UpdateThrottle throttle;
  return throttle.maybeUpdate(forced, [] { return doUpdate(); });
}

}  // namespace tvx
