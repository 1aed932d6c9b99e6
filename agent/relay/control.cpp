#include "agent/relay/control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <ctime>
#include <deque>
#include <mutex>

#include "agent/chrome.hpp"
#include "agent/desktop.hpp"
#include "agent/json.hpp"
#include "agent/log.hpp"
#include "agent/relay/control_message.hpp"
#include "agent/relay/hdr.hpp"
#include "agent/relay/link.hpp"
#include "agent/relay/net.hpp"
#include "agent/relay/recheck.hpp"
#include "agent/relay/session.hpp"
#include "agent/relay/ws.hpp"
#include "agent/status.hpp"
#include "agent/sys/as_tuple.hpp"
#include "common/text/text.hpp"

namespace tvx::relay {
namespace asio = boost::asio;
using boost::system::error_code;
using json = nlohmann::json;

namespace {

// Serialises writers on one connection. Everything runs on the network thread,
// so a flag and a queue of parked waiters are enough.
class WriteLock {
 public:
  asio::awaitable<void> lock() {
    if (!busy_) {
      busy_ = true;
      co_return;
    }
    auto wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
    waiters_.push_back(wake);
    co_await wake->async_wait(tuple);  // cancelled by unlock: the lock is ours now
  }
  void unlock() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->cancel();
  }

 private:
  bool busy_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

struct ControlConn {
  std::shared_ptr<WsConn> ws;
  WriteLock writeLock;
  asio::steady_timer heartbeatTimer;
  std::atomic<bool> stopped{false};  // the stop signal; read by senders on other threads
  std::string failure;  // why a task of this connection gave it up; network thread only
  bool checking = false;  // a check after a network change is under way; network thread only

  ControlConn(std::shared_ptr<WsConn> w, asio::any_io_executor ex)
      : ws(std::move(w)), heartbeatTimer(ex) {}

  void stop() {
    stopped = true;
    heartbeatTimer.cancel();
  }

  // Ends the connection from another of its tasks: the read loop fails on the
  // cut and reports why.
  void giveUp(std::string why) {
    if (failure.empty()) failure = std::move(why);
    ws->cut();
  }
};

std::string failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("сбой агента: ") + x.what();
  } catch (...) {
    return "сбой агента";
  }
}

asio::awaitable<error_code> sendOn(std::shared_ptr<ControlConn> c, std::string bytes) {
  co_await c->writeLock.lock();
  error_code ec = co_await c->ws->write(asio::buffer(bytes), false);
  c->writeLock.unlock();
  co_return ec;
}


// Built outside the coroutine: g++ 12 cannot take an initializer list there.
std::string statusMessage(bool chrome) { return encodeMessage({{"op", "status"}, {"chrome", chrome}}); }

asio::awaitable<void> beat(Link& link, std::shared_ptr<ControlConn> c) {
  const auto period = link.process.timings.heartbeat;
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    c->heartbeatTimer.expires_at(next);
    co_await c->heartbeatTimer.async_wait(tuple);
    if (c->stopped) co_return;
    const bool chrome = co_await net::offThread(link.threads, [&link] { return chromeWS(link.process).has_value(); });
    if (c->stopped) co_return;
    if (co_await sendOn(c, statusMessage(chrome))) co_return;
    // A tick that fell due while the probe or the send ran is dropped, not queued.
    const auto now = std::chrono::steady_clock::now();
    next += period;
    while (next <= now) next += period;
  }
}

// The heartbeat task. Its failed send ends only itself; anything it throws
// (no thread for the probe, say) ends the whole connection. It may run on
// after the connection's end, so it holds the link.
asio::awaitable<void> heartbeat(Link& link, [[maybe_unused]] Link::Hold hold, std::shared_ptr<ControlConn> c) {
  std::exception_ptr failed;
  try {
    co_await beat(link, c);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed && !c->stopped) c->giveUp(failureText(failed));
}

// After a network change: the connection proves itself with a ping within the
// deadline, or is given up and the run loop dials again at once. It may run
// on after the connection's end, so it holds the link.
asio::awaitable<void> proveAlive(Link& link, [[maybe_unused]] Link::Hold hold, std::shared_ptr<ControlConn> c) {
  auto answered = co_await c->ws->ping(link.process.timings.recheckDeadline);
  c->checking = false;
  if (answered || c->stopped) co_return;
  link.recheck.redialAtOnce();
  c->giveUp("сеть изменилась: " + answered.error().text);
}

// What a network change does to the connection that is up.
Recheck::Check checkOf(Link& link, const std::shared_ptr<ControlConn>& conn) {
  return [&link, weak = std::weak_ptr<ControlConn>(conn)] {
    auto c = weak.lock();
    if (!c || c->stopped || c->checking) return;  // a check under way covers this change too
    c->checking = true;
    asio::co_spawn(c->heartbeatTimer.get_executor(), proveAlive(link, link.hold(), c), asio::detached);
  };
}

// A dial under way when the network changes gets the check's deadline to
// finish; the first change's deadline stands.
struct DialWatch {
  explicit DialWatch(asio::any_io_executor ex) : deadline(std::move(ex)) {}
  DialCut cut;
  asio::steady_timer deadline;
  bool armed = false;
};

Recheck::Check checkOf(std::shared_ptr<DialWatch> watch, std::chrono::milliseconds limit) {
  return [watch, limit] {
    if (watch->armed) return;
    watch->armed = true;
    watch->deadline.expires_after(limit);
    watch->deadline.async_wait([watch, limit](const error_code& ec) {
      if (!ec) watch->cut.cut("сеть изменилась: подключение не завершилось за " + durationText(limit));
    });
  };
}

std::string stringMember(const json& msg, const char* name) {
  if (!msg.is_object()) return "";
  auto it = msg.find(name);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : "";
}

// Reads and obeys the relay's messages until the connection ends or "bye".
asio::awaitable<ControlEnd> readLoop(Link& link, const Config& record, ControlConn& c) {
  AgentProcess& process = link.process;
  boost::beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    bool binary = false;
    error_code ec = co_await c.ws->read(buf, binary);
    const auto readAt = Timeline::Clock::now();  // a session's origin, when this is its "open"
    if (ec) {
      if (!c.failure.empty()) co_return ControlEnd{false, Error{c.failure}};
      co_return ControlEnd{WsConn::closedByPeer(ec) && c.ws->closeCode() == 4401, Error{c.ws->describe(ec)}};
    }
    const auto data = buf.data();
    auto msg = decodeControlMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!msg) co_return ControlEnd{false, msg.error()};
    const auto op = msg->is_object() ? msg->find("op") : msg->end();
    if (op == msg->end() || !op->is_string()) continue;
    const std::string& name = op->get_ref<const std::string&>();
    if (name == "hello") {
      auto p = msg->find("paused");
      process.status.paused() = p != msg->end() && p->is_boolean() && p->get<bool>();
      process.setStatus({"state", "online", "since", unixNow()});
    } else if (name == "open") {
      if (std::string cid = stringMember(*msg, "cid"); !cid.empty()) openSession(link, record, cid, readAt);
    } else if (name == "paused" || name == "resumed") {
      const bool paused = name == "paused";
      process.status.paused() = paused;
      // A pause closes the browser to the assistant now, open sessions
      // included, before the notice says so.
      if (paused)
        if (const int ended = co_await endSessions(link); ended > 0)
          logLine({"пауза: закрыто сеансов:", std::to_string(ended)});
      process.setStatus();
      // Shown before the next message is read, off the network thread.
      co_await net::offThread(link.threads, [&process, paused] {
        notify(process.switches, paused ? "Ассистенту закрыт доступ к браузеру (пауза)"
                      : "Ассистенту снова открыт доступ к браузеру");
      });
    } else if (name == "bye") {
      co_return ControlEnd{true, std::nullopt};
    }
  }
}

asio::awaitable<ControlEnd> runControl(Link& link, Config record) {
  auto watch = std::make_shared<DialWatch>(co_await asio::this_coro::executor);
  link.recheck.dialing(checkOf(watch, link.process.timings.recheckDeadline));
  auto dialed =
      co_await WsConn::dial(link.dialer, record.Relay + "/agent", hdr(record), IdleCheck::ping, {}, &watch->cut);
  watch->deadline.cancel();
  if (!dialed) {
    link.recheck.ended();
    co_return ControlEnd{dialed.error().code == 401, dialed.error()};
  }
  logLine({"на связи с сервером"});

  (*dialed)->readLimit(controlMessageLimit);  // a larger message closes with 1009
  auto c = std::make_shared<ControlConn>(*dialed, co_await asio::this_coro::executor);
  link.recheck.connected(checkOf(link, c));
  ControlEnd end;
  std::exception_ptr failed;
  try {
    std::weak_ptr<ControlConn> weak = c;
    link.control.publish(std::make_shared<const ControlSend>([weak](const json& message) -> Result<> {
      auto conn = weak.lock();
      if (!conn || conn->stopped) return fail("нет связи с сервером");
      auto done = asio::co_spawn(
          net::context(), [conn, bytes = encodeMessage(message)] { return sendOn(conn, bytes); },
          asio::use_future);
      // The error's own text: the connection's state belongs to the network thread.
      if (error_code ec = done.get()) return fail(ec.message());
      return {};
    }));
    asio::co_spawn(c->heartbeatTimer.get_executor(), heartbeat(link, link.hold(), c), asio::detached);
    end = co_await readLoop(link, record, *c);
  } catch (...) {
    // Whatever went wrong, the connection ends the one way it always ends.
    failed = std::current_exception();
  }
  if (failed) end = ControlEnd{false, Error{failureText(failed)}};

  // The end sequence: stop the heartbeat, withdraw the send operation and
  // publish "offline", then cut the connection without a close frame.
  c->stop();
  link.recheck.ended();
  link.control.publish(nullptr);
  link.process.setStatus({"state", "offline"});
  c->ws->cut();
  co_return end;
}

}  // namespace

std::string encodeMessage(const json& message) { return dumpCompact(message) + "\n"; }

void ControlSlot::publish(std::shared_ptr<const ControlSend> send) {
  std::lock_guard lock(mu_);
  send_ = std::move(send);
}

std::shared_ptr<const ControlSend> ControlSlot::current() const {
  std::lock_guard lock(mu_);
  return send_;
}

std::shared_ptr<const ControlSend> controlSend(const Link& link) { return link.control.current(); }

ControlEnd control(Link& link, const Config& record) {
  auto done = asio::co_spawn(net::context(), runControl(link, record), asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    return ControlEnd{false, Error{e.what()}};
  }
}

}  // namespace tvx::relay
