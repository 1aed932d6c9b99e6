// Inside of WsPeer, shared by the servers that hand peers out. Beast-heavy:
// only for the test servers' own sources.
#pragma once

#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "tools/testserver/peer_stream.hpp"
#include "tools/testserver/ws_peer.hpp"

namespace tvx::testserver {

using PeerWs = boost::beast::websocket::stream<PeerStream>;

struct WsPeer::Impl : std::enable_shared_from_this<WsPeer::Impl> {
  explicit Impl(PeerWs s) : ws(std::move(s)) {}

  PeerWs ws;
  RecordedRequest request;

  // Received messages and the end, guarded by mu (read by the test thread).
  std::mutex mu;
  std::condition_variable changed;
  std::deque<WsMessage> inbox;
  bool ended = false;
  int closeCode = 0;
  std::string closeReason;
  std::size_t queued = 0;   // sends not yet written
  bool writeFailed = false;
  bool frozen = false;      // freeze(): the connection is kept but never served
  std::size_t pings = 0;    // ping frames received (each answered by Beast while served)

  // Only on the io thread.
  std::deque<WsMessage> outbox;
  bool writing = false;

  // Starts the reader; call on the io thread once the handshake is done.
  void start();
  void enqueue(WsMessage m);  // io thread
  void cut();                 // io thread
};

// Sets the options every test WebSocket uses (no delay, big messages allowed).
void tunePeerSocket(PeerWs& ws);

}  // namespace tvx::testserver
