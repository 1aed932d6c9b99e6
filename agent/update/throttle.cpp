#include "agent/update/throttle.hpp"

#include <string>

#include "agent/log.hpp"
#include "agent/process.hpp"

namespace tvx {

UpdateThrottle::UpdateThrottle(const AgentProcess& process, Clock now) : process_(process), now_(std::move(now)) {}

UpdateOutcome UpdateThrottle::maybeUpdate(bool forced, const std::function<UpdateOutcome()>& attempt) {
  if (process_.switches.noUpdate) return false;
  if (!forced) {
    const auto now = now_();
    if (lastCheck_ && now - *lastCheck_ < process_.timings.updateInterval) return false;
    if (retryAfter_ && now < *retryAfter_) return false;
  }
  // Counted before the attempt, so a failed attempt and a successful one alike
  // keep the next check 10 minutes away.
  lastCheck_ = now_();
  UpdateOutcome outcome = attempt();
  if (!outcome) {
    retryAfter_ = now_() + process_.timings.updateBackoff;
    logLine({"обновление не удалось, работаю на", std::string(agentVersion) + ":", outcome.error().text});
  }
  return outcome;
}

}  // namespace tvx
