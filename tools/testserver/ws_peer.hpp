// One WebSocket connection as a test (or a benchmark) drives it from its own
// thread: queued sends, blocking receives with a time limit, a close frame
// with a chosen code, or a cut without one. Server side (handed out by
// RelayServer) or client side (WsPeer::connect).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/testserver/http_server.hpp"

namespace tvx::testserver {

class IoThread;

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WsPeer {
 public:
  struct Impl;
  WsPeer(std::shared_ptr<IoThread> io, std::shared_ptr<Impl> impl);
  ~WsPeer();  // cuts the connection
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // A client connection to a ws:// or wss:// URL on 127.0.0.1; null when it
  // fails. A wss server's certificate is not checked: the peer is a test's
  // or a benchmark's yardstick, never the agent.
  static std::shared_ptr<WsPeer> connect(const std::string& url,
                                         std::vector<std::pair<std::string, std::string>> headers = {});

  // The upgrade request as received (server side).
  const RecordedRequest& request() const;

  void send(std::string text);
  void sendBinary(std::string bytes);
  // Waits until every queued message has been written; false on failure or time-out.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::optional<WsMessage> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Nothing arrives within limit (the connection may stay open).
  bool quietFor(std::chrono::milliseconds limit);

  // Waits until the connection has ended (a close frame, a cut, an error).
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool closed() const;
  // Ping frames received so far (Beast answers each while the peer is served).
  std::size_t pings() const;
  // The code of the close frame the other side sent, 0 when it sent none.
  int closeCode() const;
  std::string closeReason() const;  // that frame's reason text

  void close(int code, std::string reason = "");  // a close frame
  void drop();                                     // the TCP connection cut, no frame

  // A peer gone silent: from now on nothing is read or written (pings go
  // unanswered) while the TCP connection stays open; the kernel still takes
  // what the other side sends. Like a hung relay, or a network that drops
  // everything, as far as the other side can tell.
  void freeze();
  // A close frame with code and reason, then freeze(): the TCP connection is
  // never ended.
  void closeAndHold(int code, std::string reason = "");

 private:
  std::shared_ptr<IoThread> io_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tvx::testserver
