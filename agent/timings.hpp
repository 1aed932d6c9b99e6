// Every delay and time limit of the agent in one place. The defaults are the
// product's values; tests shorten them before they start the code under test.
#pragma once

#include <chrono>

namespace tvx {

using namespace std::chrono_literals;

struct Timings {
  std::chrono::milliseconds pairTimeout = 30s;  // whole pairing HTTP exchange
  // self-update
  std::chrono::milliseconds updateInterval = 10min;         // between unforced update checks
  std::chrono::milliseconds updateBackoff = 6h;             // no unforced check after a failure
  std::chrono::milliseconds updateTextTimeout = 20s;        // VERSION and digest requests
  std::chrono::milliseconds updateDownloadTimeout = 300s;   // the archive, body included
  std::chrono::milliseconds restartQuitDelay = 1s;   // restart script: before asking the app to quit
  std::chrono::milliseconds restartOpenDelay = 3s;   // restart script: after the quit, before open
  std::chrono::milliseconds restartWait = 10s;       // for the parent application to quit first
};

// Process-wide; set before other threads start, read-only afterwards.
Timings& timings();

}  // namespace tvx
