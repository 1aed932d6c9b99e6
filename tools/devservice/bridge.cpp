#include "tools/devservice/bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "agent/sys/as_tuple.hpp"

namespace tvx::devservice {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testserver::WsPeer;
constexpr auto kGrace = std::chrono::seconds(2);

namespace {

std::string describe(const boost::system::error_code& ec, WsPeer::Impl& p) {
  if (ec == websocket::error::closed)
    return p.ws.reason().code ? "closed with code " + std::to_string(p.ws.reason().code) : "closed";
  return "dropped (" + ec.message() + ")";
}

// Close codes an endpoint may put in a frame (1004-1006 and 1015 are reserved
// for reporting, never sent).
bool sendable(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// What the other side hears when from ended with a close frame or without:
// the agent's own code and reason reach the assistant unchanged (a session
// that could not start says why); otherwise the usual words.
websocket::close_reason closeFor(const WsPeer::Impl& from, bool toAgent, const boost::system::error_code& ec) {
  if (!toAgent && ec == websocket::error::closed && sendable(from.ws.reason().code)) return from.ws.reason();
  websocket::close_reason reason(toAgent ? websocket::close_code::normal : websocket::close_code::going_away);
  reason.reason = toAgent ? "the assistant left" : "the session ended on the agent's side";
  return reason;
}

struct Link {
  Peer assistant, agent;
  std::function<void(std::string)> done;
  asio::steady_timer grace;
  int running = 2;
  bool ending = false;
  std::string why;

  Link(Peer a, Peer b, std::function<void(std::string)> d)
      : assistant(std::move(a)), agent(std::move(b)), done(std::move(d)), grace(assistant->ws.get_executor()) {}

  const char* nameOf(const WsPeer::Impl& p) const { return &p == assistant.get() ? "assistant" : "agent"; }

  // The first end decides: the side that ended is cut, the other one hears a
  // close frame (when it is still whole; the agent's own code and reason when
  // it sent one) and is cut after the grace.
  void end(WsPeer::Impl& from, WsPeer::Impl& to, const boost::system::error_code& ec, bool readFailed) {
    if (ending) return;
    ending = true;
    if (readFailed) {
      why = std::string(nameOf(from)) + " " + describe(ec, from);
      from.cut();
      to.ws.async_close(closeFor(from, &to == agent.get(), ec), [](boost::system::error_code) {});
      grace.expires_after(kGrace);
      grace.async_wait([a = assistant, b = agent](boost::system::error_code e) {
        if (e) return;
        a->cut();
        b->cut();
      });
    } else {
      why = std::string("writing to the ") + nameOf(to) + " failed (" + ec.message() + ")";
      from.cut();
      to.cut();
    }
  }

  void pipeEnded() {
    if (--running > 0) return;
    grace.cancel();
    endPeer(*assistant);
    endPeer(*agent);
    if (done) done(why);
  }
};

asio::awaitable<void> pipe(std::shared_ptr<Link> link, Peer from, Peer to) {
  beast::flat_buffer buf;
  for (;;) {
    auto [rec, n] = co_await from->ws.async_read(buf, tuple);
    if (rec) {
      link->end(*from, *to, rec, true);
      break;
    }
    to->ws.text(from->ws.got_text());
    auto [wec, m] = co_await to->ws.async_write(buf.data(), tuple);
    if (wec) {
      link->end(*from, *to, wec, false);
      break;
    }
    buf.consume(buf.size());
    // One big screenshot must not keep its buffer for the session's life.
    if (buf.capacity() > (1u << 20)) buf.shrink_to_fit();
  }
  link->pipeEnded();
}

}  // namespace

void endPeer(WsPeer::Impl& peer) {
  peer.cut();
  std::lock_guard lock(peer.mu);
  peer.ended = true;
  peer.changed.notify_all();
}

void closePeer(const Peer& peer, int code, std::string reason) {
  websocket::close_reason why(static_cast<websocket::close_code>(code));
  why.reason = std::move(reason);
  auto timer = std::make_shared<asio::steady_timer>(peer->ws.get_executor(), kGrace);
  peer->ws.async_close(why, [peer, timer](boost::system::error_code) {
    timer->cancel();
    endPeer(*peer);
  });
  timer->async_wait([peer](boost::system::error_code e) {
    if (!e) endPeer(*peer);
  });
}

void bridge(Peer assistant, Peer agent, std::function<void(std::string why)> done) {
  auto link = std::make_shared<Link>(assistant, agent, std::move(done));
  auto ex = assistant->ws.get_executor();
  asio::co_spawn(ex, pipe(link, assistant, agent), asio::detached);
  asio::co_spawn(ex, pipe(link, agent, assistant), asio::detached);
}

}  // namespace tvx::devservice
