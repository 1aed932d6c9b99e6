// The only source that instantiates Beast's WebSocket client (plain and TLS).
#include "agent/relay/ws.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <variant>

#include "agent/relay/net.hpp"
#include "agent/relay/tls_sessions.hpp"
#include "agent/relay/ws_copier.hpp"
#include "agent/sys/as_tuple.hpp"
#include "agent/sys/ws_url.hpp"
#include "common/sys/descriptors.hpp"
#include "common/text/text.hpp"

namespace tvx::relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;

// The streams take the network thread's executor by its own type: every
// operation copies and moves its stream's executor, and the type-erased
// any_io_executor makes each of those a call through a table.
using Executor = asio::io_context::executor_type;
using TcpStream = beast::basic_stream<tcp, Executor>;
using PlainWs = websocket::stream<TcpStream>;
using TlsWs = websocket::stream<beast::ssl_stream<TcpStream>>;

// Where a wss connection's new sessions go: kept for its place once its
// chain is approved. Reached from OpenSSL's new-session callback through the
// connection's ex-data slot.
struct SessionPlace {
  TlsSessions* sessions = nullptr;
  std::string place;
  bool approved = false;
};

struct TlsClient {
  TlsClient();
  asio::ssl::context context{asio::ssl::context::tls_client};
  TlsSessions sessions;
  // The connections' ex-data slot that holds their SessionPlace.
  static int placeSlot();
};

struct WsConn::Impl {
  // Declared before the streams, which use them until they are gone.
  std::shared_ptr<TlsClient> tls;
  SessionPlace sessionPlace;
  bool resumed = false;
  std::chrono::milliseconds closeTimeout;
  std::chrono::milliseconds linkIdleTimeout;
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  // Started when the peer's close frame arrives: Beast, as the client, then
  // waits for the peer to end TCP, which a broken relay never does.
  asio::steady_timer closeTimer;
  bool closeReceived = false;
  // What else is written on the connection between a forwardTo's messages.
  std::shared_ptr<copier::Outbox> outbox;
  // A check under way (ping()): its payload, and the wait that its pong ends.
  asio::steady_timer pongWait;
  std::string pongAwaited;
  bool pongSeen = false;
  std::uint64_t checks = 0;

  Impl(asio::any_io_executor ex, const Timings& timings)
      : closeTimeout(timings.closeTimeout),
        linkIdleTimeout(timings.linkIdleTimeout),
        closeTimer(ex),
        pongWait(std::move(ex)) {}

  // Notes the peer's close frame and bounds the wait for its end of TCP;
  // notes the pong a check waits for.
  template <class Ws>
  void watchClose(Ws& stream) {
    stream.control_callback([this, &stream](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && !pongAwaited.empty() && payload == pongAwaited) {
        pongSeen = true;
        pongWait.cancel();
        return;
      }
      if (kind != websocket::frame_type::close) return;
      closeReceived = true;
      closeTimer.expires_after(closeTimeout);
      // The timer dies before the stream, and a cancelled wait touches nothing.
      closeTimer.async_wait([&stream](const error_code& ec) {
        if (ec) return;
        error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
      });
    });
  }

  // Writes and the close frame of the outbox, on the stream.
  template <class Ws>
  void makeOutbox(Ws& stream) {
    using Done = copier::Outbox::Done;
    outbox = std::make_shared<copier::Outbox>(
        [&stream](const std::string& message, Done done) {
          stream.text(true);
          stream.async_write(asio::buffer(message), [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
        },
        [&stream](int code, const std::string& reason, Done done) {
          websocket::close_reason why(static_cast<websocket::close_code>(code));
          why.reason = clipText(reason, WsConn::closeReasonBytes);
          stream.async_close(why, [done = std::move(done)](error_code ec) { done(ec); });
        });
  }

  // However the wait for the peer's end of TCP ended, the peer closed.
  error_code readError(error_code ec) const {
    if (ec && closeReceived) return websocket::error::closed;
    return ec;
  }

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& p) -> decltype(auto) { return f(*p); }, ws);
  }
};

namespace {

using Target = WsTarget;

std::string errorText(const error_code& ec) { return ec.message(); }

// Holds a dial's cut to the socket it waits on, until the dial is done.
class ArmedCut {
 public:
  template <class Stream>
  ArmedCut(DialCut* cut, Stream& stream) : cut_(cut) {
    if (cut_ == nullptr) return;
    cut_->arm([&stream] {
      error_code ignored;
      beast::get_lowest_layer(stream).socket().close(ignored);
    });
  }
  ~ArmedCut() {
    if (cut_ != nullptr) cut_->arm(nullptr);
  }
  ArmedCut(const ArmedCut&) = delete;
  ArmedCut& operator=(const ArmedCut&) = delete;

  bool isCut() const { return cut_ != nullptr && cut_->isCut(); }
  // The failure of a step: the cut's reason when the dial was cut.
  std::string failure(std::string text) const { return isCut() ? cut_->why() : std::move(text); }

 private:
  DialCut* cut_;
};

// Connects to the first endpoint that answers. Sockets are opened close-on-exec
// so that a browser started meanwhile never holds a relay connection open, and
// on macOS with SO_NOSIGPIPE, which Asio sets only on sockets it opens itself.
asio::awaitable<error_code> connectTcp(TcpStream& stream, const Target& t,
                                       std::chrono::steady_clock::time_point deadline, const ArmedCut& cut) {
  std::vector<tcp::endpoint> endpoints;
  error_code numeric;
  const auto address = asio::ip::make_address(t.host, numeric);
  std::uint16_t port = 0;
  if (!numeric && std::from_chars(t.port.data(), t.port.data() + t.port.size(), port).ec == std::errc{}) {
    // An address needs no resolver, whose lookups run on a thread of Asio's
    // own and come back through a hand-off each way (the browser is always
    // 127.0.0.1).
    endpoints.emplace_back(address, port);
  } else {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    // Name resolution counts against the same handshake limit.
    asio::steady_timer limit(ex, deadline);
    limit.async_wait([&resolver](const error_code& ec) {
      if (!ec) resolver.cancel();
    });
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, tuple);
    limit.cancel();
    if (rec == asio::error::operation_aborted) co_return beast::error::timeout;
    if (rec) co_return rec;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    if (cut.isCut()) break;
    int fd = closeOnExecSocket(ep.protocol().family(), SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
      last = error_code(errno, boost::system::system_category());
      continue;
    }
    error_code ec;
    stream.socket().close(ec);
    stream.socket().assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    stream.expires_at(deadline);
    auto [cec] = co_await stream.async_connect(ep, tuple);
    if (!cec) {
      stream.socket().set_option(tcp::no_delay(true), ec);  // Nagle + delayed ACK stall small messages
      co_return error_code{};
    }
    last = cec;
    if (cec == beast::error::timeout || cut.isCut()) break;
  }
  co_return last;
}

// The certificates the server sent, its own first.
CertChain peerChain(SSL* ssl) {
  CertChain chain;
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);  // the client's view holds the server's own too
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(sk_X509_value(sent, i), &der);
    if (n <= 0) continue;
    chain.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
  }
  return chain;
}

// The verifier's verdict on the server's chain, reached on a thread of its
// own within the handshake's deadline. A verifier that has not answered by
// then is left to finish alone; its answer is dropped.
asio::awaitable<Result<>> judgeChain(std::shared_ptr<const ChainVerifier> verifier, CertChain chain, std::string host,
                                     std::chrono::steady_clock::time_point deadline) {
  struct Verdict {
    explicit Verdict(asio::any_io_executor ex) : woken(std::move(ex)) {}
    std::mutex mu;
    std::optional<Result<>> result;
    asio::steady_timer woken;
  };
  auto verdict = std::make_shared<Verdict>(co_await asio::this_coro::executor);
  verdict->woken.expires_at(deadline);
  try {
    std::thread([verdict, verifier = std::move(verifier), chain = std::move(chain), host = std::move(host)] {
      Result<> result = verifier->verify(chain, host);
      {
        std::lock_guard lock(verdict->mu);
        verdict->result = std::move(result);
      }
      // Runs after the coroutine below has started waiting: both are on its thread.
      asio::post(verdict->woken.get_executor(), [verdict] { verdict->woken.cancel(); });
    }).detach();
  } catch (const std::system_error& e) {
    co_return fail(std::string("no thread for the check: ") + e.what());
  }
  co_await verdict->woken.async_wait(tuple);
  std::lock_guard lock(verdict->mu);
  if (!verdict->result) co_return fail("no answer within the handshake's time limit");
  co_return std::move(*verdict->result);
}

template <class Ws>
void prepare(Ws& ws, const Headers& headers) {
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  ws.set_option(pmd);
  ws.write_buffer_bytes(Dialer::bufferBytes);
  ws.auto_fragment(true);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
}

template <class Ws>
asio::awaitable<Result<>> upgrade(Ws& ws, const Target& t, IdleCheck idle, const Timings& timings) {
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.hostHeader, t.path, tuple);
  if (ec == websocket::error::upgrade_declined) {
    const int status = res.result_int();
    co_return fail("websocket: bad handshake (HTTP " + std::to_string(status) + ")", status);
  }
  if (ec) co_return fail(errorText(ec));
  // Turn off the tcp_stream's deadline: the websocket keeps its own. Its
  // handshake limit now bounds the close handshakes the agent starts.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout limits{timings.closeTimeout, websocket::stream_base::none(), false};
  if (idle == IdleCheck::ping) {
    limits.idle_timeout = timings.linkIdleTimeout;
    limits.keep_alive_pings = true;
  }
  ws.set_option(limits);
  co_return Result<>{};
}

}  // namespace

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() = default;

int TlsClient::placeSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

TlsClient::TlsClient() {
  SSL_CTX* ctx = context.native_handle();
  context.set_verify_mode(asio::ssl::verify_peer);
  // OpenSSL's own chain check is replaced by the verifier's verdict, taken
  // right after the handshake and before the first byte is sent.
  SSL_CTX_set_cert_verify_callback(ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  // New sessions (TLS 1.3 tickets arrive after the handshake, with the
  // first read) come to the callback; OpenSSL keeps none itself.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) -> int {
    auto* at = static_cast<SessionPlace*>(SSL_get_ex_data(ssl, placeSlot()));
    if (at != nullptr && at->approved) at->sessions->keep(at->place, session);
    return 0;  // OpenSSL keeps its own reference with the connection
  });
}

Dialer::Dialer(const Timings& timings) : timings_(timings) {}
Dialer::~Dialer() = default;

std::shared_ptr<TlsClient> Dialer::tls() {
  if (!tls_) tls_ = std::make_shared<TlsClient>();
  return tls_;
}

std::shared_ptr<const ChainVerifier> Dialer::verifier() {
  if (!verifier_) verifier_ = systemVerifier();
  return verifier_;
}

void DialCut::cut(std::string why) {
  why_ = why.empty() ? "cut" : std::move(why);
  if (close_) close_();
}

asio::awaitable<Result<std::shared_ptr<WsConn>>> WsConn::dial(Dialer& dialer, std::string url, Headers headers,
                                                              IdleCheck idle, DialMarks marks, DialCut* cut) {
  auto target = parseWsUrl(url);
  if (!target) co_return std::unexpected(target.error());
  const auto deadline = std::chrono::steady_clock::now() + dialer.timings().handshakeTimeout;
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex, dialer.timings());
  const Executor io = net::context().get_executor();

  if (!target->tls) {
    auto ws = std::make_unique<PlainWs>(io);
    const ArmedCut armed(cut, *ws);
    if (armed.isCut()) co_return fail(armed.failure(""));
    if (auto ec = co_await connectTcp(beast::get_lowest_layer(*ws), *target, deadline, armed); ec)
      co_return fail(armed.failure(errorText(ec)));
    marks.mark(marks.tcp);
    prepare(*ws, headers);
    if (auto up = co_await upgrade(*ws, *target, idle, dialer.timings()); !up)
      co_return fail(armed.failure(up.error().text), up.error().code);
    marks.mark(marks.open);
    impl->watchClose(*ws);
    impl->makeOutbox(*ws);
    impl->ws = std::move(ws);
  } else {
    impl->tls = dialer.tls();
    auto ws = std::make_unique<TlsWs>(io, impl->tls->context);
    const ArmedCut armed(cut, *ws);
    if (armed.isCut()) co_return fail(armed.failure(""));
    if (auto ec = co_await connectTcp(beast::get_lowest_layer(*ws), *target, deadline, armed); ec)
      co_return fail(armed.failure(errorText(ec)));
    marks.mark(marks.tcp);
    auto& ssl = ws->next_layer();
    SSL* handle = ssl.native_handle();
    if (!SSL_set_tlsext_host_name(handle, target->host.c_str())) co_return fail("tls: cannot set server name");
    TlsSessions& sessions = impl->tls->sessions;
    impl->sessionPlace = {&sessions, TlsSessions::place(target->host, target->port), false};
    SSL_set_ex_data(handle, TlsClient::placeSlot(), &impl->sessionPlace);
    if (SSL_SESSION* kept = sessions.offer(impl->sessionPlace.place)) {
      SSL_set_session(handle, kept);
      SSL_SESSION_free(kept);
    }
    auto [ec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, tuple);
    if (ec) co_return fail(armed.failure("tls: " + errorText(ec)));
    impl->resumed = SSL_session_reused(handle) == 1;
    // A resumed session's chain is the one approved when it began; it is
    // judged again for this host, so trust withdrawn since still counts.
    auto verdict = co_await judgeChain(dialer.verifier(), peerChain(handle), target->host, deadline);
    if (!verdict) {
      sessions.forget(impl->sessionPlace.place);
      co_return fail("tls: certificate verify failed: " + verdict.error().text);
    }
    impl->sessionPlace.approved = true;
    // Before TLS 1.3 the session is complete with the handshake; a TLS 1.3
    // one comes with the server's tickets, through the callback.
    if (SSL_version(handle) < TLS1_3_VERSION && !impl->resumed)
      sessions.keep(impl->sessionPlace.place, SSL_get0_session(handle));
    marks.mark(marks.tls);
    prepare(*ws, headers);
    if (auto up = co_await upgrade(*ws, *target, idle, dialer.timings()); !up)
      co_return fail(armed.failure(up.error().text), up.error().code);
    marks.mark(marks.open);
    impl->watchClose(*ws);
    impl->makeOutbox(*ws);
    impl->ws = std::move(ws);
  }
  co_return std::shared_ptr<WsConn>(new WsConn(std::move(impl)));
}

asio::awaitable<error_code> WsConn::read(beast::flat_buffer& buf, bool& binary) {
  co_return co_await impl_->visit([&](auto& ws) -> asio::awaitable<error_code> {
    auto [ec, n] = co_await ws.async_read(buf, tuple);
    binary = !ws.got_text();
    co_return impl_->readError(ec);
  });
}

asio::awaitable<error_code> WsConn::write(asio::const_buffer data, bool binary) {
  co_return co_await impl_->visit([&](auto& ws) -> asio::awaitable<error_code> {
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(data, tuple);
    co_return ec;
  });
}

asio::awaitable<error_code> WsConn::forwardTo(WsConn& destination, std::span<unsigned char> space,
                                              Timeline::Clock::time_point* firstWrite, const Watch* watch) {
  auto [ec] = co_await impl_->visit([&](auto& src) {
    return destination.impl_->visit([&](auto& dst) {
      return asio::async_initiate<decltype(tuple), void(error_code)>(
          [&src, &dst, space, &closed = impl_->closeReceived, firstWrite, outbox = destination.impl_->outbox,
           watch](auto done) {
            using Loop = copier::Loop<std::decay_t<decltype(src)>, std::decay_t<decltype(dst)>, decltype(done)>;
            (new Loop(src, dst, space, closed, firstWrite, outbox, watch, std::move(done)))->start();
          },
          tuple);
    });
  });
  co_return ec;
}

asio::awaitable<error_code> WsConn::guardedForwardTo(WsConn& destination, MessageCheck& check,
                                                     Timeline::Clock::time_point* firstWrite) {
  auto [ec] = co_await impl_->visit([&](auto& src) {
    return destination.impl_->visit([&](auto& dst) {
      return asio::async_initiate<decltype(tuple), void(error_code)>(
          [&src, &dst, &closed = impl_->closeReceived, outbox = impl_->outbox, &check, firstWrite](auto done) {
            using Loop = copier::GuardedLoop<std::decay_t<decltype(src)>, std::decay_t<decltype(dst)>, decltype(done)>;
            (new Loop(src, dst, closed, outbox, check, firstWrite, std::move(done)))->start();
          },
          tuple);
    });
  });
  co_return ec;
}

asio::awaitable<void> WsConn::closeBetweenMessages(int code, std::string reason) {
  auto done = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                   std::chrono::steady_clock::now() + 2 * impl_->closeTimeout);
  impl_->outbox->close(code, std::move(reason), [done](error_code) { done->cancel(); });
  co_await done->async_wait(tuple);
  cut();
}

asio::awaitable<Result<>> WsConn::ping(std::chrono::milliseconds within) {
  Impl& i = *impl_;
  // A payload of its own, so that neither the keep-alive's pong nor an
  // unasked one passes for the answer.
  i.pongAwaited = "check " + std::to_string(++i.checks);
  i.pongSeen = false;
  i.pongWait.expires_after(within);
  // Not awaited: a write that cannot go out is what the deadline is for.
  i.visit([&](auto& ws) { ws.async_ping(websocket::ping_data(i.pongAwaited), [](const error_code&) {}); });
  co_await i.pongWait.async_wait(tuple);
  i.pongAwaited.clear();
  if (i.pongSeen) co_return Result<>{};
  co_return fail("сервер не ответил на проверку связи за " + durationText(within));
}

void WsConn::readLimit(std::uint64_t bytes) {
  impl_->visit([&](auto& ws) { ws.read_message_max(bytes); });
}

asio::awaitable<void> WsConn::close(int code, std::string reason) {
  co_await impl_->visit([&](auto& ws) -> asio::awaitable<void> {
    websocket::close_reason why(static_cast<websocket::close_code>(code));
    why.reason = clipText(reason, closeReasonBytes);
    // Bounded by the handshake limit set after the upgrade.
    co_await ws.async_close(why, tuple);
  });
  cut();
}

void WsConn::cut() {
  impl_->closeTimer.cancel();
  impl_->pongWait.cancel();
  impl_->visit([](auto& ws) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  });
}

bool WsConn::closedByPeer(const error_code& ec) { return ec == websocket::error::closed; }

bool WsConn::resumed() const { return impl_->resumed; }

int WsConn::closeCode() const {
  return impl_->visit([](const auto& ws) { return static_cast<int>(ws.reason().code); });
}

std::string WsConn::closeReason() const {
  return impl_->visit([](const auto& ws) { return std::string(ws.reason().reason.c_str()); });
}

std::string WsConn::describe(const error_code& ec) const {
  if (ec == beast::error::timeout)
    return "сервер не отвечает дольше " + durationText(impl_->linkIdleTimeout);
  if (ec == websocket::error::closed) {
    std::string text = "websocket: close " + std::to_string(closeCode());
    if (std::string reason = closeReason(); !reason.empty()) text += " " + reason;
    return text;
  }
  return errorText(ec);
}

}  // namespace tvx::relay
