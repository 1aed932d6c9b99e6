#include "agent/update/update.hpp"

#include "agent/process.hpp"
#include "agent/update/install.hpp"

namespace tvx {

UpdateOutcome maybeUpdate(const AgentProcess& process, UpdateThrottle& throttle, bool forced) {
  return throttle.maybeUpdate(forced, [&process] { return doUpdate(process); });
}

}  // namespace tvx
