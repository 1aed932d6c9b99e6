// The "run" command: single instance, log trim, device record, then the relay
// connection kept up for the life of the process with growing waits between
// attempts, the update check before each, and the exit on unpairing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "agent/log.hpp"  // trimLog, logTrimBytes
#include "agent/process.hpp"

namespace tvx {

[[noreturn]] void runAgent(const AgentProcess& process);

// The waits between connection attempts: first, doubling while below the
// growth limit, back to first after an attempt longer than the reset time
// (all from timings()). Jitter is added by the caller.
class RetryDelay {
 public:
  RetryDelay();
  // The wait after an attempt that lasted `attempt`.
  std::chrono::milliseconds next(std::chrono::steady_clock::duration attempt);

 private:
  std::chrono::milliseconds current_;
};

// A uniformly random addition from 0 to timings().retryJitter.
std::chrono::milliseconds retryJitter();

}  // namespace tvx
