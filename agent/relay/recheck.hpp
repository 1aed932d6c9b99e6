// What the relay link does when the network under it may have changed (an
// interface, address or route came or went, the machine woke from sleep):
// the control connection that is up proves itself with a ping within a short
// deadline or is replaced, a dial under way gets the same deadline, and a
// wait between attempts ends at once, the delays started over. A burst of
// events makes one check. The events come from relay/network_watch.
//
// Threads: changed() and redialAtOnce() from any thread; the phase calls
// (dialing, connected, ended) on the network thread; wait() on the run
// loop's thread. Held by the relay link; the checks it runs hold what they
// touch, so they may fire after a connection has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "agent/timings.hpp"

namespace tvx::relay {

class Recheck {
 public:
  // What a check does to the connection being made or held.
  using Check = std::function<void()>;

  explicit Recheck(const Timings& timings);
  ~Recheck();
  Recheck(const Recheck&) = delete;
  Recheck& operator=(const Recheck&) = delete;

  // The network may have changed. Changes within timings.networkSettle of
  // the first one of a burst make one check, when that time is up: the
  // network is rarely settled at its first event (a link comes up before its
  // address and route).
  void changed();

  // The control connection's phases. While a dial is under way a check runs
  // dialCheck (which gives the dial a deadline) and the next wait between
  // attempts is skipped should the dial fail; once the connection is up a
  // check runs pingCheck, and a change seen before is forgotten (the
  // connection was made after it); ended: no connection, and a check skips
  // the wait under way or the next one.
  void dialing(Check dialCheck);
  void connected(Check pingCheck);
  void ended();

  // The connection failed its check: the run loop dials again at once.
  void redialAtOnce();

  // The run loop's wait between attempts: up to d, or until a check calls for
  // a dial at once. True when it was cut short (or called for before it
  // began): the caller dials now and starts its delays over.
  bool wait(std::chrono::milliseconds d);

  // Checks made so far, one per settled burst.
  std::uint64_t checks() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tvx::relay
