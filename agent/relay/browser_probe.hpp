// The browser probe as the network thread runs it: the port file and its
// port's owner (quick local reads), then /json/version on a loopback
// connection of its own, awaited like any other socket. A session or a
// heartbeat that finds the browser running needs no worker thread and no HTTP
// client; only a launch goes to a worker (browser_gate). Same answer as
// chromeWS.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "agent/timeline.hpp"

namespace tvx {
struct AgentProcess;
}

namespace tvx::relay {

// The DevTools URL of an answering browser of the agent's profile; nullopt
// when none answers within timings.chromeProbeTimeout, or what answers is not
// that browser (answersAsBrowser). Marks portFile, ownership and probe on steps, when
// given. Network thread only.
boost::asio::awaitable<std::optional<std::string>> probeBrowser(const AgentProcess& process,
                                                               Timeline* steps = nullptr);

}  // namespace tvx::relay
