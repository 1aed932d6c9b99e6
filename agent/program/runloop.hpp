// The "run" command: single instance, log trim, device record, then the relay
// connection kept up for the life of the process with growing waits between
// attempts (cut short, and started over, when the network changes), the
// update check before each, and the exit on unpairing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "agent/log.hpp"  // trimLog, logTrimBytes
#include "agent/process.hpp"

namespace tvx {

// Runs on the main thread; the process object lives until the process ends.
[[noreturn]] void runAgent(AgentProcess& process);

// The waits between connection attempts: first, doubling while below the
// growth limit, back to first after an attempt longer than the reset time
// (all from timings, which outlive it). Jitter is added by the caller.
class RetryDelay {
 public:
  explicit RetryDelay(const Timings& timings);
  // The wait after an attempt that lasted `attempt`.
  std::chrono::milliseconds next(std::chrono::steady_clock::duration attempt);
  // The waits start over from the first (the network changed).
  void restart();

 private:
  const Timings& timings_;
  std::chrono::milliseconds current_;
};

// A uniformly random addition from 0 to timings.retryJitter.
std::chrono::milliseconds retryJitter(const Timings& timings);

}  // namespace tvx
