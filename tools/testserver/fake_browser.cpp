#include "tools/testserver/fake_browser.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "agent/sys/as_tuple.hpp"
#include "tools/testserver/accept_loop.hpp"
#include "tools/testserver/io_thread.hpp"
#include "tools/testserver/server_socket.hpp"
#include "tools/testserver/ws_peer_impl.hpp"

namespace tvx::testserver {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The size a script asks to be answered with: a small command whose
// expression is "answer <N>".
std::optional<std::size_t> askedAnswerSize(const beast::flat_buffer& buf) {
  constexpr std::string_view ask = R"("expression":"answer )";
  const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
  const auto at = text.size() < 4096 ? text.find(ask) : std::string_view::npos;
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t size = 0;
  const char* digits = text.data() + at + ask.size();
  if (std::from_chars(digits, text.data() + text.size(), size).ptr == digits) return std::nullopt;
  return size;
}

}  // namespace

struct FakeBrowser::Impl : std::enable_shared_from_this<FakeBrowser::Impl> {
  Options options;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string path;
  std::atomic<std::size_t> versionRequests{0}, sessionsAccepted{0}, openSessions{0}, messagesReceived{0};
  std::set<int> sockets;  // io thread only: every connection, to cut them on quit
  bool quitting = false;

  Impl(asio::io_context& io, Options o) : options(o), acceptor(listenLoopback(io, o.port)) {
    port = acceptor.local_endpoint().port();
    std::random_device rd;
    // 8-4-4-4-12 hex digits and four dashes are 36 characters, plus the terminating null. The
    // masks hold each 16-bit group to four digits.
    char id[37];
    std::snprintf(id, sizeof id, "%08x-%04x-%04x-%04x-%04x%08x", rd(), rd() & 0xffff, rd() & 0xffff,
                  rd() & 0xffff, rd() & 0xffff, rd());
    path = std::string("/devtools/browser/") + id;
  }

  asio::awaitable<void> acceptLoop() {
    // Keeps Impl alive while the coroutine runs, even after FakeBrowser has let go of it.
    auto self = shared_from_this();
    co_await acceptEach(
        acceptor, [this] { return quitting; }, [this](tcp::socket socket) { return serve(std::move(socket)); });
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto self = shared_from_this();
    const int fd = socket.native_handle();
    sockets.insert(fd);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buf, req, tuple);
      if (ec) break;
      if (websocket::is_upgrade(req) && req.target() == path) {
        co_await echo(std::move(stream), std::move(req));
        break;
      }
      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      if (req.target() == "/json/version") {
        ++versionRequests;
        if (options.beforeVersionAnswer) options.beforeVersionAnswer();
        res.result(static_cast<http::status>(options.versionStatus));
        res.set(http::field::content_type, "application/json");
        res.body() = !options.versionBody.empty()
                         ? options.versionBody
                         : "{\"Browser\":\"FakeBrowser/1.0\",\"webSocketDebuggerUrl\":\"ws://127.0.0.1:" +
                               std::to_string(port) + path + "\"}";
      } else {
        res.result(http::status::not_found);
      }
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, tuple);
      if (wec || !req.keep_alive()) break;
    }
    sockets.erase(fd);
  }

  asio::awaitable<void> echo(beast::tcp_stream stream, http::request<http::string_body> req) {
    PeerWs ws(std::move(stream));
    tunePeerSocket(ws);
    auto [aec] = co_await ws.async_accept(req, tuple);
    if (aec) co_return;
    ++sessionsAccepted;
    ++openSessions;
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, tuple);
      if (ec) break;
      ++messagesReceived;
      boost::system::error_code wec;
      if (options.onMessage && !options.onMessage(beast::buffers_to_string(buf.data()))) {
        buf.consume(buf.size());
        continue;
      }
      if (const auto size = askedAnswerSize(buf); size) {
        const std::string answer(*size, 'r');
        ws.binary(true);
        std::tie(wec, std::ignore) = co_await ws.async_write(asio::buffer(answer), tuple);
      } else if (buf.size() >= options.trickleFrom) {
        ws.text(ws.got_text());
        const auto* bytes = static_cast<const char*>(buf.data().data());
        for (std::size_t off = 0, total = buf.size(); off < total && !wec;) {
          const std::size_t n = std::min<std::size_t>(65536, total - off);
          std::tie(wec, std::ignore) = co_await ws.async_write_some(off + n == total, asio::buffer(bytes + off, n), tuple);
          off += n;
          asio::steady_timer gap(ws.get_executor(), std::chrono::milliseconds(5));
          if (off < total) co_await gap.async_wait(tuple);
        }
      } else if (buf.size() >= options.ackFrom) {
        const std::string ack = "ack " + std::to_string(buf.size());
        ws.text(true);
        std::tie(wec, std::ignore) = co_await ws.async_write(asio::buffer(ack), tuple);
      } else {
        ws.text(ws.got_text());
        std::tie(wec, std::ignore) = co_await ws.async_write(buf.data(), tuple);
      }
      if (wec) break;
      buf.consume(buf.size());
      if (buf.capacity() > (1 << 20)) buf.shrink_to_fit();
    }
    --openSessions;
  }

  void quit() {
    // Set before the close, so that the accept it aborts finds the flag and the loop ends. Sockets
    // are only shut down: their pending reads fail and each coroutine then cleans up its own.
    quitting = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
  }
};

FakeBrowser::FakeBrowser() : FakeBrowser(Options{}) {}

FakeBrowser::FakeBrowser(Options options) {
  io_ = std::make_shared<IoThread>();
  impl_ = std::make_shared<Impl>(io_->io(), options);
  asio::co_spawn(io_->io(), impl_->acceptLoop(), asio::detached);
}

FakeBrowser::~FakeBrowser() { quit(); }

std::uint16_t FakeBrowser::port() const { return impl_->port; }
std::string FakeBrowser::wsPath() const { return impl_->path; }
std::string FakeBrowser::wsUrl() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + impl_->path; }

void FakeBrowser::writePortFile(const std::filesystem::path& profileDir) const {
  std::filesystem::create_directories(profileDir);
  std::ofstream(profileDir / "DevToolsActivePort", std::ios::binary)
      << impl_->port << "\n" << impl_->path << "\n";
}

void FakeBrowser::quit() {
  // Blocks until the io thread has run it, so a call from that thread, as from
  // beforeVersionAnswer, would never return. Connections wind down afterwards: openSessions() can
  // still count some on return.
  asio::post(io_->io(), asio::use_future([impl = impl_] { impl->quit(); })).wait();
}

std::size_t FakeBrowser::versionRequests() const { return impl_->versionRequests; }
std::size_t FakeBrowser::sessionsAccepted() const { return impl_->sessionsAccepted; }
std::size_t FakeBrowser::openSessions() const { return impl_->openSessions; }
std::size_t FakeBrowser::messagesReceived() const { return impl_->messagesReceived; }

}  // namespace tvx::testserver
