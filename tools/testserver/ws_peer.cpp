#include "tools/testserver/ws_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "agent/sys/as_tuple.hpp"
#include "tools/testserver/io_thread.hpp"
#include "tools/testserver/ws_peer_impl.hpp"

namespace tvx::testserver {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

void tunePeerSocket(PeerWs& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
  beast::get_lowest_layer(ws).expires_never();
  ws.read_message_max(256ull << 20);
  ws.write_buffer_bytes(65536);
  ws.auto_fragment(true);
}

namespace {

asio::awaitable<void> readLoop(std::shared_ptr<WsPeer::Impl> p) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await p->ws.async_read(buf, tuple);
    std::lock_guard lock(p->mu);
    if (p->frozen) co_return;  // neither ended nor served
    if (ec) {
      p->ended = true;
      if (ec == websocket::error::closed) {
        p->closeCode = p->ws.reason().code;
        p->closeReason.assign(p->ws.reason().reason.data(), p->ws.reason().reason.size());
      }
      p->changed.notify_all();
      co_return;
    }
    p->inbox.push_back({!p->ws.got_text(), beast::buffers_to_string(buf.data())});
    buf.consume(buf.size());
    if (buf.capacity() > (1 << 20)) buf.shrink_to_fit();
    p->changed.notify_all();
  }
}

asio::awaitable<void> writeLoop(std::shared_ptr<WsPeer::Impl> p) {
  while (!p->outbox.empty()) {
    WsMessage m = std::move(p->outbox.front());
    p->outbox.pop_front();
    p->ws.binary(m.binary);
    auto [ec, n] = co_await p->ws.async_write(asio::buffer(m.data), tuple);
    std::lock_guard lock(p->mu);
    --p->queued;
    if (ec) p->writeFailed = true;
    p->changed.notify_all();
  }
  p->writing = false;
}

}  // namespace

void WsPeer::Impl::start() {
  ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    std::lock_guard lock(mu);
    ++pings;
  });
  asio::co_spawn(ws.get_executor(), readLoop(shared_from_this()), asio::detached);
}

void WsPeer::Impl::enqueue(WsMessage m) {
  outbox.push_back(std::move(m));
  if (writing) return;
  writing = true;
  asio::co_spawn(ws.get_executor(), writeLoop(shared_from_this()), asio::detached);
}

void WsPeer::Impl::cut() {
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

WsPeer::WsPeer(std::shared_ptr<IoThread> io, std::shared_ptr<Impl> impl)
    : io_(std::move(io)), impl_(std::move(impl)) {}

WsPeer::~WsPeer() {
  // Cut before the io thread may stop, so the other side always sees the end.
  asio::post(io_->io(), asio::use_future([impl = impl_] { impl->cut(); })).wait();
}

std::shared_ptr<WsPeer> WsPeer::connect(const std::string& url,
                                        std::vector<std::pair<std::string, std::string>> headers) {
  // ws://127.0.0.1:<port><path> or wss://…
  const bool tls = url.starts_with("wss://");
  const std::string prefix = tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:";
  if (!url.starts_with(prefix)) return nullptr;
  const auto slash = url.find('/', prefix.size());
  const std::string port = url.substr(prefix.size(), slash - prefix.size());
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  auto io = std::make_shared<IoThread>();
  auto connected = asio::co_spawn(
      io->io(),
      [&]() -> asio::awaitable<std::shared_ptr<Impl>> {
        beast::tcp_stream tcp(co_await asio::this_coro::executor);
        tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port)));
        auto [cec] = co_await tcp.async_connect(at, tuple);
        if (cec) co_return nullptr;
        PeerWs ws = tls ? PeerWs(std::move(tcp), std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client))
                        : PeerWs(std::move(tcp));
        if (auto* layer = ws.next_layer().tls()) {
          auto [tec] = co_await layer->async_handshake(asio::ssl::stream_base::client, tuple);
          if (tec) co_return nullptr;
        }
        tunePeerSocket(ws);
        ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
        auto [hec] = co_await ws.async_handshake("127.0.0.1:" + port, path, tuple);
        if (hec) co_return nullptr;
        auto impl = std::make_shared<Impl>(std::move(ws));
        impl->start();
        co_return impl;
      },
      asio::use_future);
  auto impl = connected.get();
  if (!impl) return nullptr;
  return std::make_shared<WsPeer>(io, impl);
}

const RecordedRequest& WsPeer::request() const { return impl_->request; }

void WsPeer::send(std::string text) {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->queued;
  }
  asio::post(io_->io(), [impl = impl_, m = WsMessage{false, std::move(text)}]() mutable { impl->enqueue(std::move(m)); });
}

void WsPeer::sendBinary(std::string bytes) {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->queued;
  }
  asio::post(io_->io(), [impl = impl_, m = WsMessage{true, std::move(bytes)}]() mutable { impl->enqueue(std::move(m)); });
}

bool WsPeer::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->queued == 0; }) && !impl_->writeFailed;
}

std::optional<WsMessage> WsPeer::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->changed.wait_for(lock, limit, [&] { return !impl_->inbox.empty() || impl_->ended; }))
    return std::nullopt;
  if (impl_->inbox.empty()) return std::nullopt;
  WsMessage m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

bool WsPeer::quietFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return !impl_->changed.wait_for(lock, limit, [&] { return !impl_->inbox.empty(); });
}

bool WsPeer::waitClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->ended; });
}

bool WsPeer::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

std::size_t WsPeer::pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

int WsPeer::closeCode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closeCode;
}

std::string WsPeer::closeReason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closeReason;
}

void WsPeer::close(int code, std::string reason) {
  asio::post(io_->io(), [impl = impl_, code, reason = std::move(reason)] {
    websocket::close_reason why(static_cast<websocket::close_code>(code));
    why.reason = reason;
    impl->ws.async_close(why,
                         [impl](boost::system::error_code) {});
  });
}

void WsPeer::drop() {
  asio::post(io_->io(), [impl = impl_] { impl->cut(); });
}

namespace {
// Stops serving the connection: the pending read is cancelled and none
// follows. The socket stays open. io thread.
void freezeOnIo(WsPeer::Impl& p) {
  {
    std::lock_guard lock(p.mu);
    p.frozen = true;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(p.ws).socket().cancel(ignored);
}
}  // namespace

void WsPeer::freeze() {
  asio::post(io_->io(), asio::use_future([impl = impl_] { freezeOnIo(*impl); })).wait();
}

void WsPeer::closeAndHold(int code, std::string reason) {
  if (reason.size() > 123) reason.resize(123);  // a control frame holds 125 bytes
  asio::post(io_->io(), asio::use_future([impl = impl_, code, reason = std::move(reason)] {
               freezeOnIo(*impl);
               // The frame written by hand: Beast, as the server, would end TCP
               // after the close handshake. Unmasked, as a server's frames are.
               std::string frame = {'\x88', static_cast<char>(2 + reason.size()),
                                    static_cast<char>((code >> 8) & 0xff), static_cast<char>(code & 0xff)};
               frame += reason;
               boost::system::error_code ignored;
               asio::write(impl->ws.next_layer(), asio::buffer(frame), ignored);
             })).wait();
}

}  // namespace tvx::testserver
