// How often the agent really asks the update server: at most every 10 minutes,
// and not for 6 hours after a failed attempt. Time comes from a monotonic clock
// that tests replace.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "agent/update/outcome.hpp"

namespace tvx {

struct AgentProcess;

class UpdateThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Reads the switches and the delays of process (which outlives it) at every call.
  explicit UpdateThrottle(const AgentProcess& process, Clock now = [] { return std::chrono::steady_clock::now(); });

  // Runs attempt unless TVX_NO_UPDATE is set or, when not forced, a check is
  // not yet due. A failed attempt starts the back-off and is logged. Called by
  // one thread at a time.
  UpdateOutcome maybeUpdate(bool forced, const std::function<UpdateOutcome()>& attempt);

 private:
  const AgentProcess& process_;
  Clock now_;
  std::optional<std::chrono::steady_clock::time_point> lastCheck_;
  std::optional<std::chrono::steady_clock::time_point> retryAfter_;
};

}  // namespace tvx
