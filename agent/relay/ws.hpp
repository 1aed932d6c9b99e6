// One WebSocket client connection of the agent (relay control, relay data,
// browser DevTools): dialing with the agent's dialer settings, whole-message
// reads and writes, and the network-level cut. Lives on the network thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/error.hpp"

namespace tvx::relay {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What every connection of the agent dials with: handshake limit covering
// connect, TLS and upgrade (timings().handshakeTimeout), 64 KiB write buffer,
// always direct, no compression, no subprotocols, wss verified against the
// system's roots.
struct Dialer {
  static constexpr std::size_t bufferBytes = 65536;
};

class WsConn {
 public:
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Dials a ws:// or wss:// URL with extra request headers. A refused upgrade
  // fails with the HTTP status as the error code (401: the device is unpaired).
  static boost::asio::awaitable<Result<std::shared_ptr<WsConn>>> dial(std::string url, Headers headers);

  // Reads one whole message into buf (appended); binary tells its type.
  // After a close frame from the peer the error is websocket::error::closed
  // and closeCode() holds the peer's code.
  boost::asio::awaitable<boost::system::error_code> read(boost::beast::flat_buffer& buf, bool& binary);

  // Writes one message of the given type.
  boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer data, bool binary);

  // The largest message read() accepts; a larger one is answered with close
  // code 1009 and fails the read.
  void readLimit(std::uint64_t bytes);

  // Closes the network connection at once, without a close frame. Pending
  // reads and writes fail.
  void cut();

  // True when ec says the peer ended the connection with a close frame.
  static bool closedByPeer(const boost::system::error_code& ec);
  int closeCode() const;
  std::string closeReason() const;

  // A read error as the log and status.json show it.
  std::string describe(const boost::system::error_code& ec) const;

 private:
  struct Impl;
  explicit WsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvx::relay
