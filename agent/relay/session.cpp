#include "agent/relay/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <exception>
#include <memory>
#include <span>

#include "agent/log.hpp"
#include "agent/relay/browser_gate.hpp"
#include "agent/relay/hdr.hpp"
#include "agent/relay/link.hpp"
#include "agent/relay/net.hpp"
#include "agent/relay/ws.hpp"
#include "agent/status.hpp"
#include "agent/sys/as_tuple.hpp"
#include "common/text/text.hpp"

namespace tvx::relay {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// What a copier holds of a message at a time: the WebSocket write buffer's
// size, so a piece goes out in one frame. Only the pages a message touches
// are resident: small messages keep a tunnel at a few KiB.
constexpr std::size_t pieceBytes = Dialer::bufferBytes;

// The relay chooses identifiers; the log shows at most this much of one.
constexpr std::size_t shownCidBytes = 64;

std::string shown(const std::string& cid) { return clipText(cid, shownCidBytes); }

struct Tunnel {
  std::shared_ptr<WsConn> browser;
  std::shared_ptr<WsConn> relay;
  asio::steady_timer ended;  // the end signal: cancelled by each copier's notice
  int notices = 0;
  // Each copier's piece of a message: all the memory a tunnel's traffic takes
  // beside the connections' own buffers, whatever the message size.
  std::unique_ptr<unsigned char[]> pieces = std::make_unique_for_overwrite<unsigned char[]>(2 * pieceBytes);

  Tunnel(std::shared_ptr<WsConn> b, std::shared_ptr<WsConn> r, asio::any_io_executor ex)
      : browser(std::move(b)), relay(std::move(r)), ended(ex, asio::steady_timer::time_point::max()) {}

  std::span<unsigned char> piece(int copier) { return {pieces.get() + copier * pieceBytes, pieceBytes}; }
  void notice() {
    ++notices;
    ended.cancel();
  }
  void cut() {
    browser->cut();
    relay->cut();
  }
};

// Streams messages from source to destination, type and bytes unchanged,
// until either fails; then posts its notice. The tunnel is held so both
// connections and the piece live until the last copier has ended.
asio::awaitable<void> pipe(std::shared_ptr<Tunnel> t, WsConn& destination, WsConn& source,
                           std::span<unsigned char> piece) {
  co_await source.forwardTo(destination, piece);
  t->notice();
}


// One of the maxSessions places, held from admission to the session's end.
struct SessionPlace {
  Admission& a;
  explicit SessionPlace(Admission& admission) : a(admission) { ++a.sessions; }
  ~SessionPlace() {
    if (--a.sessions < maxSessions) a.capLogged = false;
  }
  SessionPlace(const SessionPlace&) = delete;
  SessionPlace& operator=(const SessionPlace&) = delete;
};

// An open tunnel as "sessions" in status.json counts it.
struct Counted {
  AgentProcess& process;
  explicit Counted(AgentProcess& p) : process(p) {
    process.status.changeSessions(+1);
    process.setStatus({"last_session", unixNow()});
  }
  ~Counted() {
    process.status.changeSessions(-1);
    process.setStatus();
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

// Dials the session's data connection only to close it with 1011 and why, so
// the relay, and the assistant behind it, hears at once.
asio::awaitable<void> refuse(Link& link, const Config& record, const std::string& cid, const std::string& why) {
  auto relay = co_await WsConn::dial(link.dialer, dataUrl(record.Relay, cid), hdr(record), IdleCheck::off);
  if (relay) co_await (*relay)->close(sessionFailedCode, why);
}

// An "open" beyond maxSessions: refused like a failed session while fewer
// than maxRefusals refusals are under way, logged once until a place frees.
asio::awaitable<void> refuseExtra(Link& link, const Config& record, const std::string& cid) {
  auto& a = link.admission;
  const std::string why = "слишком много сеансов: не больше " + std::to_string(maxSessions);
  if (!a.capLogged) {
    logLine({"сеанс", shown(cid), ":", why});
    a.capLogged = true;
  }
  if (a.refusals >= maxRefusals) co_return;
  ++a.refusals;
  struct Release {
    Admission& a;
    ~Release() { --a.refusals; }
  } release{a};
  co_await refuse(link, record, cid, why);
}

// The hold comes first: parameters end after everything else in the task.
asio::awaitable<void> runSession([[maybe_unused]] Link::Hold hold, Link& link, Config record, std::string cid) {
  if (link.process.status.paused()) co_return;
  if (link.admission.sessions >= maxSessions) {
    co_await refuseExtra(link, record, cid);
    co_return;
  }
  SessionPlace place(link.admission);

  auto url = co_await awaitBrowser(link);
  if (!url) {
    logLine({"сеанс", shown(cid), ":", url.error().text});
    co_await refuse(link, record, cid, url.error().text);
    co_return;
  }
  auto browser = co_await WsConn::dial(link.dialer, *url, {}, IdleCheck::off);
  if (!browser) {
    const std::string why = "локальный Chrome: " + browser.error().text;
    logLine({why});
    co_await refuse(link, record, cid, why);
    co_return;
  }
  (*browser)->readLimit(sessionReadLimit);
  auto relay = co_await WsConn::dial(link.dialer, dataUrl(record.Relay, cid), hdr(record), IdleCheck::ping);
  if (!relay) {
    (*browser)->cut();
    logLine({"сервер (данные):", relay.error().text});
    co_return;
  }
  (*relay)->readLimit(sessionReadLimit);
  logLine({"сеанс", shown(cid), "открыт"});
  Counted counted(link.process);

  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<Tunnel>(*browser, *relay, ex);
  // Both connections end with the session, however it ends.
  struct CutOnExit {
    Tunnel& t;
    ~CutOnExit() { t.cut(); }
  } cutOnExit{*t};
  asio::co_spawn(ex, pipe(t, *t->browser, *t->relay, t->piece(0)), asio::detached);
  asio::co_spawn(ex, pipe(t, *t->relay, *t->browser, t->piece(1)), asio::detached);
  if (t->notices == 0) co_await t->ended.async_wait(tuple);

  // The other copier fails on its blocked read or write; nobody waits for it.
  t->cut();
  logLine({"сеанс", shown(cid), "закрыт"});
}

}  // namespace

void openSession(Link& link, const Config& record, const std::string& cid) {
  asio::co_spawn(net::context(), runSession(link.hold(), link, record, cid), [cid](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logLine({"сеанс", shown(cid), ": сбой:", x.what()});
    } catch (...) {
      logLine({"сеанс", shown(cid), ": сбой"});
    }
  });
}

}  // namespace tvx::relay
