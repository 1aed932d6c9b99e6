// Every delay and time limit of the agent in one place. The defaults are the
// product's values; tests shorten them before they start the code under test.
#pragma once

#include <chrono>

namespace tvx {

using namespace std::chrono_literals;

struct Timings {
  std::chrono::milliseconds pairTimeout = 30s;  // whole pairing HTTP exchange
};

// Process-wide; set before other threads start, read-only afterwards.
Timings& timings();

}  // namespace tvx
