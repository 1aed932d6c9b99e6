// The session tunnel: for every "open" from the relay, one browser DevTools
// connection and one relay data connection, with messages copied both ways
// unchanged until either side ends. Tunnels live on the network thread and
// outlive the control connection that asked for them.
#pragma once

#include <cstdint>
#include <string>

#include "agent/device.hpp"

namespace tvx::relay {

// Largest message either side of a tunnel may send.
inline constexpr std::uint64_t sessionReadLimit = 64ull * 1024 * 1024;

// Starts the tunnel for session cid as a task of its own and returns at once.
// Every failure is logged and ends the tunnel.
void openSession(const Config& record, const std::string& cid);

}  // namespace tvx::relay
