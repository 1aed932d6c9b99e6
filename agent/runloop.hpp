// The "run" command: single instance, log trim, device record, then the relay
// connection kept up for the life of the process with growing waits between
// attempts, the update check before each, and the exit on unpairing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace tvx {

[[noreturn]] void runAgent();

// Ends the process at once with status; no destructors run (tunnels and the
// network thread are still working). Flushes the C streams first.
[[noreturn]] void exitProcess(int status);

// Empties the log in place when it is larger than logTrimBytes.
inline constexpr std::uintmax_t logTrimBytes = 2 * 1024 * 1024;
void trimLog(const std::filesystem::path& log);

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
