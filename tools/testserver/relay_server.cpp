/*
 * Runs the test relay: each accepted connection becomes a coroutine that makes the TLS handshake
 * if there is one, reads a single HTTP request, picks an answer and carries it out. Upgraded
 * connections go to a hook or into a queue that test threads wait on. State is split in two:
 * scripted answers, queues and counters sit under mu, while sockets, peers, silent and stopping
 * belong to the io thread and take no lock. Methods that touch the second kind post to that thread
 * and wait, so calling them from a hook, which runs there, would block forever.
 */
#include "tools/testserver/relay_server.hpp"

#include <sys/socket.h>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <set>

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

// A TLS server context presenting tls's certificate; fresh ticket keys.
std::shared_ptr<asio::ssl::context> serverContext(const RelayServer::Tls& tls) {
  // The file loads throw when a file is missing or malformed, so a bad certificate fails in the
  // caller.
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->use_certificate_chain_file(tls.certificate);
  context->use_private_key_file(tls.key, asio::ssl::context::pem);
  return context;
}

}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
  // Weak, because the accept coroutine living in the io context holds this Impl: a strong pointer
  // would make the thread keep itself alive.
  std::weak_ptr<IoThread> io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string address;
  // TLS: the context new connections take (io thread only), and the count
  // of handshakes (under mu).
  std::shared_ptr<asio::ssl::context> tls;
  bool resume = true;
  long ticketSeconds = 0;  // 0: OpenSSL's default
  Handshakes handshakes;

  mutable std::mutex mu;
  // Shared by waiters with different conditions (a queue filled, an attempt counted), hence
  // notify_all at each change.
  mutable std::condition_variable changed;
  Answer agentAnswer, dataAnswer;
  std::optional<std::string> greeting;
  std::deque<std::shared_ptr<WsPeer>> controls, datas;
  std::vector<RecordedRequest> requests;
  std::size_t controlAttempts = 0;
  Decider decider;  // the local service's hooks, when set
  Taker taker;
  bool record = true;

  // Only on the io thread: every socket this server holds, to cut them on stop.
  std::set<int> sockets;
  // Weak, so that a peer's lifetime stays with its handle or with the taker; this list is for
  // cutting and counting.
  std::vector<std::weak_ptr<WsPeer::Impl>> peers;
  std::vector<std::shared_ptr<PeerStream>> silent;
  bool stopping = false;

  // The acceptor is declared before address, so listenOn reads at before it is moved from. With p
  // = 0 the kernel picks the port, which is why port is read back from the socket.
  Impl(std::shared_ptr<IoThread> t, std::uint16_t p, const std::optional<Tls>& settings, std::string at)
      : io(t), acceptor(listenOn(t->io(), at, p)), address(std::move(at)) {
    port = acceptor.local_endpoint().port();
    if (settings) tls = serverContext(*settings);
  }

  // Applies the resumption settings to the context. io thread.
  void applyTls() {
    SSL_CTX* ctx = tls->native_handle();
    if (resume) {
      SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
      SSL_CTX_set_num_tickets(ctx, 2);
    } else {
      // No stateless tickets, no stateful cache to find one in, none issued.
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      // Under TLS 1.3, SSL_OP_NO_TICKET by itself only changes the kind of ticket sent; a count of
      // 0 is what stops them.
      SSL_CTX_set_num_tickets(ctx, 0);
    }
    if (ticketSeconds > 0) SSL_CTX_set_timeout(ctx, ticketSeconds);
  }

  asio::awaitable<void> acceptLoop() {
    // Keeps Impl alive while the coroutine runs, since the lambdas below capture a bare this.
    auto self = shared_from_this();
    co_await acceptEach(
        acceptor, [this] { return stopping; }, [this](tcp::socket socket) { return serve(std::move(socket)); });
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto self = shared_from_this();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The descriptor number survives the moves into the stream, so stop() can shut the connection
    // down while this coroutine owns the socket object.
    const int fd = socket.native_handle();
    sockets.insert(fd);
    auto stream = tls ? std::make_shared<PeerStream>(beast::tcp_stream(std::move(socket)), tls)
                      : std::make_shared<PeerStream>(beast::tcp_stream(std::move(socket)));
    if (auto* layer = stream->tls()) {
      auto [hec] = co_await layer->async_handshake(asio::ssl::stream_base::server, tuple);
      // stopping is checked again after a wait because stop() may have run meanwhile and would not
      // look at this connection again. The number leaves the set before the stream closes it, or
      // stop() could hit a new socket that reuses it.
      if (hec || stopping) {
        sockets.erase(fd);
        co_return;
      }
      std::lock_guard lock(mu);
      ++(SSL_session_reused(layer->native_handle()) ? handshakes.resumed : handshakes.full);
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec_ec, n] = co_await http::async_read(*stream, buf, req, tuple);
    sockets.erase(fd);  // from here on the peer list or the silent list holds it
    if (rec_ec || stopping) co_return;
    RecordedRequest rec{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& field : req) rec.headers.emplace_back(field.name_string(), field.value());
    // The match is exact for /agent and by prefix for data: "/data/7" is data, while "/data" and
    // "/agent?x=1" keep the 404 unless a decider answers.
    const bool isAgent = rec.target == "/agent";
    const bool isData = rec.target.starts_with("/data/");
    Answer answer = Answer::Status(404);
    std::optional<std::string> greet;
    Decider decide;
    Taker take;
    {
      // Takes answer, greeting and hooks in one locked step, so a later change by the test affects
      // later requests only. The attempt is counted even when recording is off.
      std::lock_guard lock(mu);
      if (record) requests.push_back(rec);
      if (isAgent) ++controlAttempts, answer = agentAnswer, greet = greeting;
      if (isData) answer = dataAnswer;
      decide = decider;
      take = taker;
      changed.notify_all();
    }
    // Called without mu, so the hook may use methods that lock it, such as answerData.
    if (decide) answer = decide(rec);
    switch (answer.kind) {
      case Answer::status: {
        http::response<http::string_body> res{static_cast<http::status>(answer.httpStatus), req.version()};
        res.keep_alive(false);
        res.body() = answer.body.empty() ? "refused by the test relay" : answer.body;
        if (!answer.contentType.empty()) res.set(http::field::content_type, answer.contentType);
        // Sets Content-Length from the body, so it has to follow the body's assignment.
        res.prepare_payload();
        co_await http::async_write(*stream, res, tuple);
        stream->next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      case Answer::drop:
        stream->next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      case Answer::silent:
        silent.push_back(stream);  // held open, never answered, until the server stops
        co_return;
      case Answer::upgrade:
        break;
    }
    // Empties the shared PeerStream: from here the connection is reached through ws alone.
    PeerWs ws(std::move(*stream));
    tunePeerSocket(ws);
    // The request was already read above, so it is passed in instead of being read from the
    // stream.
    auto [aec] = co_await ws.async_accept(req, tuple);
    if (aec || stopping) co_return;
    auto peer = std::make_shared<WsPeer::Impl>(std::move(ws));
    peer->request = rec;
    if (take) {
      // Drops entries of peers already destroyed, so the list does not grow with each connection
      // of a long run.
      std::erase_if(peers, [](const auto& w) { return w.expired(); });
      peers.push_back(peer);
      // The peer is handed over without start(), so no read loop competes with the taker's own
      // reads. It is listed first because this call moves the pointer away.
      take(std::move(peer));
      co_return;
    }
    peer->start();
    if (greet) peer->enqueue({false, *greet});
    peers.push_back(peer);
    auto thread = io.lock();
    if (!thread) co_return;
    // The handle must end up in a queue and not die here: its destructor waits for the io thread,
    // which is the one running this.
    auto handle = std::make_shared<WsPeer>(thread, peer);
    // Whatever is not /agent lands in datas, including other targets a decider let through.
    std::lock_guard lock(mu);
    (isAgent ? controls : datas).push_back(std::move(handle));
    changed.notify_all();
  }

  void stop() {
    // Set before anything is cut, so coroutines woken by the errors that follow see it and return.
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Shut down, not closed: the coroutines still own these sockets, and their pending reads now
    // complete and let them finish.
    for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : peers)
      if (auto p = w.lock()) p->cut();
    for (auto& s : silent) s->next_layer().socket().close(ignored);
    silent.clear();
  }

  std::shared_ptr<WsPeer> next(std::deque<std::shared_ptr<WsPeer>>& q, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // Null on time-out. A connection that arrived before the call is returned at once.
    if (!changed.wait_for(lock, limit, [&] { return !q.empty(); })) return nullptr;
    auto p = std::move(q.front());
    q.pop_front();
    return p;
  }
};

RelayServer::RelayServer(std::uint16_t port, std::optional<Tls> tls, std::string address) {
  auto thread = std::make_shared<IoThread>();
  impl_ = std::make_shared<Impl>(thread, port, tls, std::move(address));
  io_ = thread;
  asio::co_spawn(thread->io(), impl_->acceptLoop(), asio::detached);
}

RelayServer::~RelayServer() {
  // Waits, so that the cuts are done before members are released.
  asio::post(io_->io(), asio::use_future([impl = impl_] { impl->stop(); })).wait();
  // Unclaimed handles are moved out and destroyed after mu is released. Their destructors wait for
  // the io thread, which could itself be waiting for mu.
  std::deque<std::shared_ptr<WsPeer>> controls, datas;
  {
    std::lock_guard lock(impl_->mu);
    controls.swap(impl_->controls);
    datas.swap(impl_->datas);
  }
}

std::uint16_t RelayServer::port() const { return impl_->port; }
std::string RelayServer::url() const {
  return (impl_->tls ? "wss://" : "ws://") + impl_->address + ":" + std::to_string(impl_->port);
}

// Does nothing on a plain server. Waiting for the io thread means the setting holds for
// connections accepted after the return.
void RelayServer::resumeSessions(bool on) {
  asio::post(io_->io(), asio::use_future([impl = impl_, on] {
               if (!impl->tls) return;
               impl->resume = on;
               impl->applyTls();
             })).wait();
}

void RelayServer::ticketLifetime(std::chrono::seconds lifetime) {
  asio::post(io_->io(), asio::use_future([impl = impl_, lifetime] {
               if (!impl->tls) return;
               impl->ticketSeconds = static_cast<long>(lifetime.count());
               impl->applyTls();
             })).wait();
}

void RelayServer::presentCertificate(const Tls& tls) {
  // Built on the caller's thread, so a load failure leaves the current context in place. Streams
  // already open keep the old one through their shared pointer, and applyTls carries the
  // resumption settings over.
  auto context = serverContext(tls);
  asio::post(io_->io(), asio::use_future([impl = impl_, context] {
               impl->tls = context;
               impl->applyTls();
             })).wait();
}

RelayServer::Handshakes RelayServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

void RelayServer::answerAgent(Answer a) {
  std::lock_guard lock(impl_->mu);
  impl_->agentAnswer = a;
}

void RelayServer::answerData(Answer a) {
  std::lock_guard lock(impl_->mu);
  impl_->dataAnswer = a;
}

void RelayServer::greetWith(std::optional<std::string> text) {
  std::lock_guard lock(impl_->mu);
  impl_->greeting = std::move(text);
}

void RelayServer::decideWith(Decider decide) {
  std::lock_guard lock(impl_->mu);
  impl_->decider = std::move(decide);
}

void RelayServer::takeUpgrades(Taker take) {
  std::lock_guard lock(impl_->mu);
  impl_->taker = std::move(take);
}

void RelayServer::recordRequests(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->record = on;
}

// Returns without waiting for fn to run.
void RelayServer::post(std::function<void()> fn) { asio::post(io_->io(), std::move(fn)); }

std::shared_ptr<WsPeer> RelayServer::nextControl(std::chrono::milliseconds limit) {
  return impl_->next(impl_->controls, limit);
}

std::shared_ptr<WsPeer> RelayServer::nextData(std::chrono::milliseconds limit) {
  return impl_->next(impl_->datas, limit);
}

std::vector<RecordedRequest> RelayServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t RelayServer::controlAttempts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->controlAttempts;
}

// Counts from the server's start, not from the call: after 2 attempts, waiting for one more takes
// count = 3.
bool RelayServer::waitControlAttempts(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->controlAttempts >= count; });
}

std::size_t RelayServer::openConnections() const {
  return asio::post(io_->io(), asio::use_future([impl = impl_] {
           // Silent connections plus peers whose read loop has not seen an end: 2 silent and 3
           // peers, one of them ended, give 4. A frozen peer still counts, as freezing does not
           // set ended.
           std::size_t open = impl->silent.size();
           for (auto& w : impl->peers)
             if (auto p = w.lock()) {
               std::lock_guard lock(p->mu);
               if (!p->ended) ++open;
             }
           return open;
         })).get();
}

}  // namespace tvx::testserver
