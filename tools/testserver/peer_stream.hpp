// The byte stream under a test WebSocket peer: plain TCP, or TLS over it (the
// test relay serving wss, a benchmark client dialing a TLS forwarder). One
// type for both, so the servers, their peers and the local service handle
// either without knowing which; the choice is one branch per operation.
// Beast-heavy: only for the test servers' own sources.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>

namespace tvx::testserver {

class PeerStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using TlsLayer = boost::asio::ssl::stream<boost::beast::tcp_stream&>;

  // Plain TCP.
  explicit PeerStream(boost::beast::tcp_stream tcp)
      : tcp_(std::make_unique<boost::beast::tcp_stream>(std::move(tcp))) {}
  // TLS over tcp with context's settings; the handshake is the owner's to make.
  PeerStream(boost::beast::tcp_stream tcp, std::shared_ptr<boost::asio::ssl::context> context)
      : tcp_(std::make_unique<boost::beast::tcp_stream>(std::move(tcp))),
        context_(std::move(context)),
        tls_(std::make_unique<TlsLayer>(*tcp_, *context_)) {}

  // Moves keep the layers where they are: the TLS layer holds the TCP one.
  PeerStream(PeerStream&&) = default;
  PeerStream& operator=(PeerStream&&) = default;

  executor_type get_executor() noexcept { return tcp_->get_executor(); }

  // The TCP stream (beast::get_lowest_layer reaches it through this).
  boost::beast::tcp_stream& next_layer() { return *tcp_; }
  const boost::beast::tcp_stream& next_layer() const { return *tcp_; }

  // The TLS layer, or null for a plain stream.
  TlsLayer* tls() { return tls_.get(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) tls_->async_read_some(b, std::move(handler));
          else tcp_->async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) tls_->async_write_some(b, std::move(handler));
          else tcp_->async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  // A blocking write, for a frame a test writes by hand.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return tls_ ? tls_->write_some(buffers, ec) : tcp_->write_some(buffers, ec);
  }

  // The WebSocket's end of the connection once its close handshake is done:
  // TLS's own close, or TCP's.
  friend void teardown(boost::beast::role_type role, PeerStream& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    if (s.tls_) teardown(role, *s.tls_, ec);
    else teardown(role, s.tcp_->socket(), ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, PeerStream& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    if (s.tls_) async_teardown(role, *s.tls_, std::forward<Handler>(handler));
    else async_teardown(role, *s.tcp_, std::forward<Handler>(handler));
  }

 private:
  std::unique_ptr<boost::beast::tcp_stream> tcp_;
  std::shared_ptr<boost::asio::ssl::context> context_;  // kept while tls_ uses it
  std::unique_ptr<TlsLayer> tls_;
};

}  // namespace tvx::testserver
