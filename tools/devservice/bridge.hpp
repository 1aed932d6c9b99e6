// One session's bridge: every message from the assistant goes to the agent's
// data connection and every message back, with its type and bytes unchanged.
// Beast-heavy (takes the relay's connections): only for the devservice's sources.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/testserver/ws_peer_impl.hpp"

namespace tvx::devservice {

using Peer = std::shared_ptr<testserver::WsPeer::Impl>;

// Starts the two copiers on the connections' io thread (call it there). When
// one side closes or fails, the other is sent a close frame (1000 to the agent
// when the assistant left; to the assistant the agent's own close code and
// reason, or 1001 when the agent's side ended without one) and cut after a
// short grace; then done(why) runs once, on the io thread.
void bridge(Peer assistant, Peer agent, std::function<void(std::string why)> done);

// Marks a connection ended for RelayServer::openConnections and cuts it.
void endPeer(testserver::WsPeer::Impl& peer);

// Sends a close frame and cuts the connection after a short grace.
void closePeer(const Peer& peer, int code, std::string reason);

}  // namespace tvx::devservice
