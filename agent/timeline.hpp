// One session's setup as the time each step was reached: where the agent's
// own milliseconds go between the relay's "open" and the first message each
// way. Marking a step is one clock read; the list reaches the log only when
// TVX_TIMELINE is set (one line when the session ends), so the product pays
// nothing else for it. A session's marks are made on the network thread, and
// by a browser launch's worker before it hands its result back.
#pragma once

#include <array>
#include <chrono>
#include <string>

namespace tvx {

class Timeline {
 public:
  using Clock = std::chrono::steady_clock;

  // In the order a warm session usually reaches them; dials that overlap
  // interleave.
  enum Step : unsigned char {
    openRead,       // the control loop has read "open" (the origin)
    admitted,       // not paused, under the session cap
    gateEntered,    // the session asks for the browser
    portFile,       // the DevToolsActivePort file read and parsed
    ownership,      // the port's listener checked to be this user's
    probe,          // /json/version answered
    browserReady,   // the DevTools URL is in the session's hands
    browserTcp,     // browser connection: TCP connected
    browserOpen,    // browser connection: WebSocket upgraded
    relayTcp,       // relay data connection: TCP connected
    relayTls,       // relay data connection: TLS handshake done (wss)
    relayOpen,      // relay data connection: WebSocket upgraded
    tunnelOpen,     // both connections up, copiers started
    counted,        // "открыт" logged and the session counted in status.json
    toBrowser,      // the first bytes from the relay have reached the browser's connection
    toRelay,        // the first bytes from the browser have reached the relay's connection
    stepCount
  };

  static const char* name(Step s);

  void mark(Step s) { at_[s] = Clock::now(); }
  void mark(Step s, Clock::time_point t) { at_[s] = t; }
  // Marks s unless it is marked already; true when this call marked it.
  bool markFirst(Step s) {
    if (marked(s)) return false;
    mark(s);
    return true;
  }
  bool marked(Step s) const { return at_[s] != Clock::time_point{}; }
  Clock::time_point at(Step s) const { return at_[s]; }
  // Where a step's time is kept, for a marker that only has a pointer.
  Clock::time_point* slot(Step s) { return &at_[s]; }

  // "admitted=0.012 gateEntered=0.020 ...": every marked step but the
  // origin, in milliseconds after it, in the order of the steps.
  std::string text() const;

 private:
  std::array<Clock::time_point, stepCount> at_{};
};

}  // namespace tvx
