#include "agent/relay/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "agent/log.hpp"
#include "agent/relay/browser_gate.hpp"
#include "agent/relay/browser_probe.hpp"
#include "agent/relay/hdr.hpp"
#include "agent/relay/link.hpp"
#include "agent/relay/net.hpp"
#include "agent/relay/ws.hpp"
#include "agent/status.hpp"
#include "agent/sys/as_tuple.hpp"
#include "common/text/text.hpp"

// g++ 12 takes the delete of a coroutine frame that Asio's recycling
// allocator made for a mismatch, once the frame's creation is inlined (a
// false -Wmismatched-new-delete; clang does not see one).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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

static_assert(WsConn::checkPaddingBytes == guard::CommandGuard::paddingBytes);

// A session's rulings in the log: one line per method refused or put
// right, at most loggedRefusals of them, then one line that says the rest go
// unlogged.
class RulingLog {
 public:
  explicit RulingLog(std::string cid) : cid_(std::move(cid)) {}
  void note(const guard::Ruling& r) {
    if (full_) return;
    const bool refused = r.action == guard::Ruling::Action::refuse;
    const std::string key = (refused ? "отказ " : "замена ") +
                            (r.method.empty() ? "(не команда)" : clipText(r.method, shownCidBytes));
    if (logged_.size() == loggedRefusals) {
      full_ = true;
      logLine({"сеанс", cid_, "отказ: остальные отказы и замены этого сеанса не записываются"});
      return;
    }
    if (logged_.insert(key).second) logLine({"сеанс", cid_, refused ? "отказ:" : "замена:", r.why});
  }

 private:
  std::string cid_;
  std::set<std::string> logged_;
  bool full_ = false;
};

}  // namespace

struct Tunnel {
  std::shared_ptr<WsConn> browser;
  std::shared_ptr<WsConn> relay;
  asio::steady_timer ended;  // the end signal: cancelled by each copier's notice
  int notices = 0;
  std::shared_ptr<Timeline> steps;  // the copiers mark their first writes there
  // The browser → relay copier's piece of a message: with the guarded
  // copier's room for one command, all the memory a tunnel's traffic takes
  // beside the connections' own buffers.
  std::unique_ptr<unsigned char[]> piece = std::make_unique_for_overwrite<unsigned char[]>(pieceBytes);
  WsConn::MessageCheck check;  // the guard's judgement of each relay message
  // What the browser says of the targets this connection's sessions are on,
  // from its Target events that the stream to the relay copies aside.
  guard::Targets targets;
  WsConn::Watch watch{guard::Targets::teaches, [this](std::string_view event) { targets.learn(event); }};
  // A pause ends the tunnel: pausing from its start, pauseClosed (and
  // pauseDone cancelled) once the data connection is closed.
  bool pausing = false;
  bool pauseClosed = false;
  asio::steady_timer pauseDone;

  Tunnel(std::shared_ptr<WsConn> b, std::shared_ptr<WsConn> r, asio::any_io_executor ex, std::shared_ptr<Timeline> s)
      : browser(std::move(b)),
        relay(std::move(r)),
        ended(ex, asio::steady_timer::time_point::max()),
        steps(std::move(s)),
        pauseDone(ex, asio::steady_timer::time_point::max()) {}

  Tunnel(const Tunnel&) = delete;  // the watch points back into it
  Tunnel& operator=(const Tunnel&) = delete;

  void notice() {
    ++notices;
    ended.cancel();
  }
  void cut() {
    browser->cut();
    relay->cut();
  }
};

namespace {

void enter(Admission& a, const std::shared_ptr<Tunnel>& t) { a.open.push_back(t); }

// Forgets the tunnel, and any that ended without a word.
void leave(Admission& a, const Tunnel& t) {
  std::erase_if(a.open, [&t](const std::weak_ptr<Tunnel>& w) {
    const auto open = w.lock();
    return !open || open.get() == &t;
  });
}

// Streams the browser's messages to the relay, type and bytes unchanged,
// until either fails; then posts its notice. The tunnel and the link are
// held so both connections, the piece and the guard live until the last
// copier has ended.
asio::awaitable<void> streamToRelay([[maybe_unused]] Link::Hold hold, std::shared_ptr<Tunnel> t) {
  co_await t->browser->forwardTo(*t->relay, {t->piece.get(), pieceBytes}, t->steps->slot(Timeline::toRelay),
                                 &t->watch);
  t->notice();
}

// Passes the relay's commands to the browser as the guard allows, answering
// the refused ones, until either side fails; then posts its notice.
asio::awaitable<void> guardToBrowser([[maybe_unused]] Link::Hold hold, std::shared_ptr<Tunnel> t) {
  co_await t->relay->guardedForwardTo(*t->browser, t->check, t->steps->slot(Timeline::toBrowser));
  t->notice();
}

// A pause's end of one tunnel, after its browser connection was cut: the
// data connection closed with the pause's code and reason.
asio::awaitable<void> closePaused([[maybe_unused]] Link::Hold hold, std::shared_ptr<Tunnel> t) {
  co_await t->relay->closeBetweenMessages(sessionPausedCode, std::string(sessionPausedReason));
  t->pauseClosed = true;
  t->pauseDone.cancel();
}

// The session's steps, in the log at its end when TVX_TIMELINE asks for them.
struct Steps {
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  const AgentProcess& process;
  const std::string& cid;
  Steps(const AgentProcess& p, const std::string& c, Timeline::Clock::time_point openRead) : process(p), cid(c) {
    timeline->mark(Timeline::openRead, openRead);
  }
  ~Steps() {
    if (process.switches.timeline) logLine({"сеанс", shown(cid), "шаги:", timeline->text()});
  }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;
  Timeline& operator*() { return *timeline; }
};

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

// Closes a session's data connection with 1011 (or code) and why, so the
// relay, and the assistant behind it, hears at once.
asio::awaitable<void> refuseOn(const Result<std::shared_ptr<WsConn>>& relay, const std::string& why,
                               int code = sessionFailedCode) {
  if (relay) co_await (*relay)->close(code, why);
}

// Dials the session's data connection only to close it with 1011 and why.
asio::awaitable<void> refuse(Link& link, const Config& record, const std::string& cid, const std::string& why) {
  co_await refuseOn(co_await WsConn::dial(link.dialer, dataUrl(record.Relay, cid), hdr(record), IdleCheck::off), why);
}

// The relay data connection, dialed while the session gets its browser: the
// two waits overlap, and whichever way the browser's part ends, the session
// has the relay's connection to use or to close with the reason.
struct RelayDial {
  std::optional<Result<std::shared_ptr<WsConn>>> result;
  asio::steady_timer done;  // cancelled when the result is in
  explicit RelayDial(asio::any_io_executor ex) : done(std::move(ex), asio::steady_timer::time_point::max()) {}
};

// The hold comes first: parameters end after everything else in the task.
asio::awaitable<void> dialRelay([[maybe_unused]] Link::Hold hold, std::shared_ptr<RelayDial> d, Link& link,
                                Config record, std::string cid, std::shared_ptr<Timeline> steps) {
  d->result = co_await WsConn::dial(link.dialer, dataUrl(record.Relay, cid), hdr(record), IdleCheck::ping,
                                    {steps.get()});
  d->done.cancel();
}

asio::awaitable<Result<std::shared_ptr<WsConn>>> relayOf(std::shared_ptr<RelayDial> d) {
  if (!d->result) co_await d->done.async_wait(tuple);
  co_return std::move(*d->result);
}

// A running browser is found on the network thread; only a launch (or a
// probe that failed there) goes through the gate to a worker. While a launch
// is under way its port file may be half written: the session waits for that
// launch's result instead.
asio::awaitable<Result<std::string>> browserFor(Link& link, std::shared_ptr<Timeline> steps) {
  if (!link.browser.running)
    if (auto running = co_await probeBrowser(link.process, steps.get())) co_return *running;
  co_return co_await awaitBrowser(link, std::move(steps));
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
asio::awaitable<void> runSession([[maybe_unused]] Link::Hold hold, Link& link, Config record, std::string cid,
                                 Timeline::Clock::time_point openRead) {
  if (link.process.status.paused()) co_return;
  if (link.admission.sessions >= maxSessions) {
    co_await refuseExtra(link, record, cid);
    co_return;
  }
  SessionPlace place(link.admission);
  Steps steps(link.process, cid, openRead);
  (*steps).mark(Timeline::admitted);

  auto ex = co_await asio::this_coro::executor;
  auto relayDial = std::make_shared<RelayDial>(ex);
  asio::co_spawn(ex, dialRelay(link.hold(), relayDial, link, record, cid, steps.timeline), asio::detached);

  (*steps).mark(Timeline::gateEntered);
  auto url = co_await browserFor(link, steps.timeline);
  (*steps).mark(Timeline::browserReady);
  if (!url) {
    logLine({"сеанс", shown(cid), ":", url.error().text});
    co_await refuseOn(co_await relayOf(relayDial), url.error().text);
    co_return;
  }
  auto browser = co_await WsConn::dial(link.dialer, *url, {}, IdleCheck::off,
                                       {&*steps, Timeline::browserTcp, Timeline::relayTls, Timeline::browserOpen});
  if (!browser) {
    const std::string why = "локальный Chrome: " + browser.error().text;
    logLine({why});
    co_await refuseOn(co_await relayOf(relayDial), why);
    co_return;
  }
  (*browser)->readLimit(sessionReadLimit);
  auto relay = co_await relayOf(relayDial);
  if (!relay) {
    (*browser)->cut();
    logLine({"сервер (данные):", relay.error().text});
    co_return;
  }
  (*relay)->readLimit(sessionReadLimit);
  // A pause that came while the session was starting ends it here.
  if (link.process.status.paused()) {
    (*browser)->cut();
    co_await refuseOn(relay, std::string(sessionPausedReason), sessionPausedCode);
    co_return;
  }

  auto t = std::make_shared<Tunnel>(*browser, *relay, ex, steps.timeline);
  t->check = [&link, &targets = t->targets, log = std::make_shared<RulingLog>(shown(cid))](std::string_view message) {
    using Outcome = WsConn::Checked::Outcome;
    auto ruling = link.guard.judge(message, targets);
    if (!ruling) return WsConn::Checked{};
    log->note(*ruling);
    const bool refused = ruling->action == guard::Ruling::Action::refuse;
    return WsConn::Checked{refused ? Outcome::answer : Outcome::replace, std::move(ruling->message)};
  };
  // Both connections end with the session, however it ends, and it leaves
  // the open ones.
  struct OpenTunnel {
    Link& link;
    std::shared_ptr<Tunnel> t;
    OpenTunnel(Link& l, std::shared_ptr<Tunnel> tunnel) : link(l), t(std::move(tunnel)) { enter(link.admission, t); }
    ~OpenTunnel() {
      t->cut();
      leave(link.admission, *t);
    }
  } open{link, t};
  asio::co_spawn(ex, guardToBrowser(link.hold(), t), asio::detached);
  asio::co_spawn(ex, streamToRelay(link.hold(), t), asio::detached);
  (*steps).mark(Timeline::tunnelOpen);
  // The log line and status.json's count (file writes, a millisecond or so)
  // wait for the copiers' first turn: a message already there goes on to
  // the browser first, which works on it meanwhile.
  co_await asio::post(ex, asio::use_awaitable);
  logLine({"сеанс", shown(cid), "открыт"});
  Counted counted(link.process);
  (*steps).mark(Timeline::counted);
  if (t->notices == 0) co_await t->ended.async_wait(tuple);
  // A pause closes the data connection itself, with its reason.
  if (t->pausing && !t->pauseClosed) co_await t->pauseDone.async_wait(tuple);

  // The other copier fails on its blocked read or write; nobody waits for it.
  t->cut();
  logLine({"сеанс", shown(cid), "закрыт"});
}

}  // namespace

asio::awaitable<int> endSessions(Link& link) {
  std::vector<std::shared_ptr<Tunnel>> ending;
  for (const auto& weak : std::vector(link.admission.open))
    if (auto t = weak.lock(); t && !t->pausing) {
      // Nothing more reaches the browser from here on.
      t->pausing = true;
      t->browser->cut();
      ending.push_back(t);
    }
  // The data connections close side by side; this waits for them all.
  for (const auto& t : ending) asio::co_spawn(net::context(), closePaused(link.hold(), t), asio::detached);
  for (const auto& t : ending)
    if (!t->pauseClosed) co_await t->pauseDone.async_wait(tuple);
  co_return static_cast<int>(ending.size());
}

void openSession(Link& link, const Config& record, const std::string& cid, Timeline::Clock::time_point openRead) {
  asio::co_spawn(net::context(), runSession(link.hold(), link, record, cid, openRead), [cid](std::exception_ptr e) {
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
