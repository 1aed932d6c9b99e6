// One WebSocket client connection of the agent (relay control, relay data,
// browser DevTools): dialing with the agent's dialer settings, whole-message
// reads and writes, streaming a connection's messages into another, the
// watch on a silent peer, the ping that proves a connection alive, bounded
// close handshakes, the network-level cut and the cut of a dial under way.
// Lives on the network thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/relay/tls_trust.hpp"
#include "agent/timeline.hpp"
#include "agent/timings.hpp"
#include "common/error.hpp"

namespace tvx::relay {

// The TLS client settings of wss connections and the sessions kept for
// resuming them (agent/relay/tls_sessions.hpp).
struct TlsClient;

using Headers = std::vector<std::pair<std::string, std::string>>;

// What every connection of the agent dials with: handshake limit covering
// connect, TLS, the chain's verdict and upgrade (timings.handshakeTimeout), a
// 256 KiB write buffer, always direct, no compression, no subprotocols, wss
// chains judged by the system's verifier (agent/relay/tls_trust.hpp), TLS
// sessions resumed with the host and port they began with. One per relay
// link; network thread only. A connection copies the delays it needs when
// dialed and shares the TLS settings, so it may outlive the dialer.
class Dialer {
 public:
  // A frame is at most this large. Asio hands the kernel at most 64 KiB per
  // write call, so a frame's header always costs a call of its own; a large
  // frame shares that call among four times the bytes of a 64 KiB one. The
  // buffer's pages are touched only as large messages pass.
  static constexpr std::size_t bufferBytes = 4 * 65536;

  explicit Dialer(const Timings& timings);
  ~Dialer();

  // The delays in force (the process's, which outlive the dialer).
  const Timings& timings() const { return timings_; }

  // The TLS settings and sessions of wss connections, made at the first one.
  std::shared_ptr<TlsClient> tls();

  // Who judges wss chains from the next dial on; systemVerifier() unless set.
  void trustWith(std::shared_ptr<const ChainVerifier> verifier) { verifier_ = std::move(verifier); }
  std::shared_ptr<const ChainVerifier> verifier();

 private:
  const Timings& timings_;
  std::shared_ptr<TlsClient> tls_;
  std::shared_ptr<const ChainVerifier> verifier_;
};

// How a connection notices a peer that went silent without closing (a
// sleeping laptop's network, a NAT that forgot the flow, a hung relay).
// ping: after half of timings.linkIdleTimeout with nothing received a ping
// is sent, and after all of it a read fails with beast's timeout error. Any
// received frame counts, so a relay that answers pings is never cut; pings
// are control frames and never enter the message stream.
// off: the peer is trusted to end the connection itself (the browser on
// loopback, whose end the kernel reports at once).
enum class IdleCheck { ping, off };

// Where a dial marks its steps on a session's timeline: TCP connected, TLS
// done (wss only), WebSocket upgraded. No timeline: nothing is marked.
struct DialMarks {
  Timeline* steps = nullptr;
  Timeline::Step tcp = Timeline::relayTcp, tls = Timeline::relayTls, open = Timeline::relayOpen;
  void mark(Timeline::Step s) const {
    if (steps != nullptr) steps->mark(s);
  }
};

// Lets another task of the network thread give up a dial under way: cut()
// closes the socket the dial waits on, so the step under way fails at once
// and the dial fails with the reason given. A cut before the dial has a
// socket ends it at its next step. Network thread only.
class DialCut {
 public:
  void cut(std::string why);
  bool isCut() const { return !why_.empty(); }
  const std::string& why() const { return why_; }

  // The dial's side: how to close the socket it holds (null: none).
  void arm(std::function<void()> close) { close_ = std::move(close); }

 private:
  std::function<void()> close_;
  std::string why_;
};

class WsConn {
 public:
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Dials a ws:// or wss:// URL with extra request headers. A refused upgrade
  // fails with the HTTP status as the error code (401: the device is unpaired).
  // A wss dial offers the TLS session kept for its host and port, if any.
  // cut, when given, may give the dial up (and must outlive it).
  static boost::asio::awaitable<Result<std::shared_ptr<WsConn>>> dial(Dialer& dialer, std::string url,
                                                                       Headers headers, IdleCheck idle,
                                                                       DialMarks marks = {}, DialCut* cut = nullptr);

  // Reads one whole message into buf (appended); binary tells its type.
  // After a close frame from the peer the error is websocket::error::closed
  // and closeCode() holds the peer's code: the reply is sent at once, and a
  // peer that then keeps the TCP connection open is cut after
  // timings.closeTimeout.
  boost::asio::awaitable<boost::system::error_code> read(boost::beast::flat_buffer& buf, bool& binary);

  // Writes one message of the given type.
  boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer data, bool binary);

  // Copies this connection's messages to destination until a read or a
  // write fails, and returns that failure (a read's as read() reports it).
  // Streams: a message is written on in pieces of space's size (its last
  // piece shorter) as one message of the same type, which ends where the
  // source's ends, so memory stays at space whatever the message size; frame
  // sizes may differ from the source's. The read limit still counts whole
  // messages, so an over-limit message is cut with 1009 after the part that
  // fitted has gone on. The only reader of this connection and the only
  // writer of destination while it runs. firstWrite, when given, gets the
  // time the first piece was written. watch, when given, gets a whole copy of
  // each message it picks out by its first piece, before that message's last
  // piece is written (so what it learns is in place before the peer can act
  // on the message); the others are not copied.
  struct Watch {
    std::function<bool(std::string_view firstPiece)> wants;
    std::function<void(std::string_view message)> seen;
  };
  boost::asio::awaitable<boost::system::error_code> forwardTo(WsConn& destination, std::span<unsigned char> space,
                                                              Timeline::Clock::time_point* firstWrite = nullptr,
                                                              const Watch* watch = nullptr);

  // Decides on each whole message of guardedForwardTo: pass it on unchanged,
  // answer it (the text goes back on this connection instead), or pass the
  // text on in its place. The message's bytes are readable (zeroes) for
  // checkPaddingBytes past its end.
  struct Checked {
    enum class Outcome { pass, answer, replace };
    Outcome outcome = Outcome::pass;
    std::string text;
  };
  using MessageCheck = std::function<Checked(std::string_view message)>;
  static constexpr std::size_t checkPaddingBytes = 64;

  // Copies this connection's messages to destination like forwardTo, but
  // each one whole and judged by check before any of it is written: a
  // refused one never reaches destination, and check's answer is written
  // back on this connection as a text message, between the messages that
  // another forwardTo streams onto it; a replaced one reaches destination as
  // check's text. A message's room is kept for the
  // next one up to 2 MiB (a large script to evaluate, say, so a run of them
  // reuses it) and given back after a larger one. check must outlive the
  // copy.
  boost::asio::awaitable<boost::system::error_code> guardedForwardTo(WsConn& destination, MessageCheck& check,
                                                                     Timeline::Clock::time_point* firstWrite = nullptr);

  // Sends a close frame with code and reason once what is under way on
  // this connection is written (a forwardTo's message, answers queued by a
  // guardedForwardTo), waits for the peer's answer, then cuts; at most
  // twice timings.closeTimeout in all. Reads may go on meanwhile; nothing is
  // written after it.
  boost::asio::awaitable<void> closeBetweenMessages(int code, std::string reason);

  // Proves the connection alive now: sends a ping and waits up to `within`
  // for the pong that carries its payload. Fails when none comes (the text
  // says so) or the connection is cut meanwhile. A pong is seen only while a
  // read() is under way: the control connection's always is, but for the
  // moment a notification is shown (a check then may replace a live
  // connection, which costs a dial). One check at a time.
  boost::asio::awaitable<Result<>> ping(std::chrono::milliseconds within);

  // The largest message read() accepts; a larger one is answered with close
  // code 1009 and fails the read.
  void readLimit(std::uint64_t bytes);

  // Sends a close frame with code and reason (cut to the 123 bytes a frame
  // holds), waits at most timings.closeTimeout for the peer's answer, then
  // cuts. For a connection nobody else reads or writes.
  boost::asio::awaitable<void> close(int code, std::string reason);

  // Closes the network connection at once, without a close frame. Pending
  // reads and writes fail.
  void cut();

  // True when ec says the peer ended the connection with a close frame.
  static bool closedByPeer(const boost::system::error_code& ec);
  int closeCode() const;
  std::string closeReason() const;

  // The longest close reason a frame carries.
  static constexpr std::size_t closeReasonBytes = 123;

  // A read error as the log and status.json show it.
  std::string describe(const boost::system::error_code& ec) const;

  // wss: whether the TLS handshake resumed a kept session.
  bool resumed() const;

 private:
  struct Impl;
  explicit WsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvx::relay
