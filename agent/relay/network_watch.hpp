// Tells the relay link when the machine's network may have changed under its
// connections, as the system reports it: on Linux rtnetlink's link, address
// and route events; on macOS the System Configuration store's network state
// (global and per-interface IPv4, IPv6 and link) and IOKit's system power
// notifications (a wake). Every event goes to Recheck::changed, which settles
// bursts into one check. One implementation file per system.
#pragma once

#include <memory>

#include "agent/relay/recheck.hpp"
#include "common/error.hpp"

namespace tvx::relay {

class NetworkWatch {
 public:
  // Starts watching for recheck, which must outlive the watch. Fails, saying
  // why, where the system refuses (then a dead connection is noticed only by
  // its idle limit, and a wait between attempts runs its course). Any thread
  // but the network thread.
  static Result<std::unique_ptr<NetworkWatch>> start(Recheck& recheck);

  // Stops the events; none reaches recheck after it returns. Any thread but
  // the network thread.
  virtual ~NetworkWatch() = default;
};

}  // namespace tvx::relay
