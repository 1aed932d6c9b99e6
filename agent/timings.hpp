// Every delay and time limit of the agent in one place, held by the process
// object (agent/process.hpp) and read by the code it is handed to. The
// defaults are the product's values; tests shorten them before they start the
// code under test, and nothing changes them while it runs.
#pragma once

#include <chrono>

namespace tvx {

using namespace std::chrono_literals;

struct Timings {
  std::chrono::milliseconds pairTimeout = 30s;  // whole pairing HTTP exchange
  // relay link
  std::chrono::milliseconds handshakeTimeout = 20s;  // connect, TLS and upgrade of a WebSocket
  std::chrono::milliseconds heartbeat = 25s;         // "status" report on the control connection
  // Relay connections: a ping after half of this with nothing received, the
  // connection given up after all of it. A dead link is noticed within it.
  std::chrono::milliseconds linkIdleTimeout = 40s;
  std::chrono::milliseconds closeTimeout = 5s;       // close handshake, either side starting it
  // After the network changed or the machine woke: events this close to the
  // first of a burst make one check, and the check's ping (or a dial under
  // way) must be answered (or done) within the deadline.
  std::chrono::milliseconds networkSettle = 250ms;
  std::chrono::milliseconds recheckDeadline = 3s;
  std::chrono::milliseconds retryFirst = 2s;         // first wait after a failed connection
  std::chrono::milliseconds retryGrowBelow = 60s;    // the wait doubles while below this
  std::chrono::milliseconds retryReset = 60s;        // a longer attempt starts the waits over
  std::chrono::milliseconds retryJitter = 999ms;     // largest random addition to a wait
  // browser
  std::chrono::milliseconds chromeProbeTimeout = 2s;  // whole /json/version exchange
  std::chrono::milliseconds chromeStartWait = 30s;    // a started browser's time to answer
  std::chrono::milliseconds chromeStartPoll = 5ms;    // between probes of a starting browser
  std::chrono::milliseconds profileLockWait = 5s;     // a browser that holds the profile's lock, to end
  std::chrono::milliseconds browserCloseWait = 5s;    // Browser.close's time before the process group is ended
  std::chrono::milliseconds browserClosePoll = 50ms;  // between looks at a closing browser
  // self-update
  std::chrono::milliseconds updateInterval = 10min;         // between unforced update checks
  std::chrono::milliseconds updateBackoff = 6h;             // no unforced check after a failure
  std::chrono::milliseconds updateTextTimeout = 20s;        // VERSION and digest requests
  std::chrono::milliseconds updateDownloadTimeout = 300s;   // the archive, body included
  std::chrono::milliseconds updateTrialTimeout = 30s;       // the new agent's "version" run
  std::chrono::milliseconds updateCheckTimeout = 60s;       // each codesign run on a bundle
  // After an installed update, open sessions hold the restart at most this long.
  std::chrono::milliseconds updateRestartWait = 30min;
  // launch agent
  std::chrono::milliseconds launchdDrainLimit = 10s;  // a booted-out job to be gone before bootstrap
  std::chrono::milliseconds launchdPoll = 100ms;      // between looks at a draining job
  std::chrono::milliseconds launchctlTimeout = 30s;   // each launchctl run
};

}  // namespace tvx
