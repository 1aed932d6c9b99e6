/*
 * Pairs assistants with agents over one relay server. decide answers each upgrade request, and
 * take receives the accepted connections and sorts them by path. An agent holds a control
 * connection on /agent. An assistant's connection creates a pending session and makes the hub send
 * that agent an "open" with the session's cid; the agent answers by connecting to /data/ plus the
 * cid, and bridge then copies between the two. The lists of connections and sessions have no lock
 * and belong to the relay's io thread, so the public methods that touch them post their work there
 * and wait.
 */
#include "tools/devservice/relay_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/log.hpp"
#include "agent/sys/as_tuple.hpp"
#include "tools/devservice/bridge.hpp"
#include "tools/devservice/logtext.hpp"

namespace tvx::devservice {
namespace asio = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;
using testserver::RecordedRequest;
using Answer = testserver::RelayServer::Answer;

namespace {

// Control messages are small; a huge one is refused (close 1009) rather than buffered.
constexpr std::size_t kControlMessageMax = 1 << 20;

// Without a "?" find returns npos, and substr then keeps the whole target.
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// Anything not starting with exactly "Bearer " gives empty text, which deviceByToken answers with
// nullopt.
std::string bearer(const RecordedRequest& r) {
  const std::string h = r.header("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : "";
}

Answer refuseUpgrade(int status, std::string_view reason) { return Answer::Reply(status, json{{"error", reason}}.dump()); }

// An assistant is refused while the user has paused the device: HTTP 423 at the
// upgrade, or this close code when the pause comes while its session waits.
constexpr std::string_view kPausedReason = "Пользователь приостановил доступ ассистента к браузеру";
// 4000-4999 is the WebSocket range for private use, so this cannot clash with a standard close
// code.
constexpr int kPausedCloseCode = 4423;

std::string closeText(const boost::system::error_code& ec, testserver::WsPeer::Impl& p) {
  if (ec == beast::websocket::error::closed)
    return p.ws.reason().code ? "closed with code " + std::to_string(p.ws.reason().code) : "closed";
  return ec.message();
}

}  // namespace

// Shared, because the control readers, open timers and bridge callbacks each hold a pointer to it
// and may finish after the RelayHub is gone.
struct RelayHub::State : std::enable_shared_from_this<RelayHub::State> {
  struct Control {
    Peer peer;
    std::string device, name, version;
    // reported makes the first status count as news even when it says false, the value chrome
    // starts with.
    bool chrome = false, reported = false;
  };
  // Pending while agent is null, open once takeData sets it. The timer matters only in the pending
  // phase.
  struct Session {
    std::string cid, device;
    Peer assistant, agent;
    std::unique_ptr<asio::steady_timer> timer;
  };

  // Held by reference, so the Registry must outlive this State and the callbacks that keep it
  // alive.
  Registry& registry;
  HubOptions options;
  std::string relayUrl;
  // Only on the relay's io thread from here on.
  std::vector<std::shared_ptr<Control>> controls;  // oldest first
  // Keyed by cid. An entry leaves when its open timer fires, when a pause refuses it or when its
  // bridge ends.
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::size_t total = 0;

  State(Registry& r, HubOptions o, std::string url) : registry(r), options(o), relayUrl(std::move(url)) {}

  // The newest control connection, of the given device when one is named.
  std::shared_ptr<Control> pick(const std::string& device) const {
    // Walks from the back, so a device that reconnected before its old connection was dropped is
    // reached on the new one.
    for (auto it = controls.rbegin(); it != controls.rend(); ++it)
      if (device.empty() || (*it)->device == device) return *it;
    return nullptr;
  }

  static void send(const Control& c, const json& message) { c.peer->enqueue({false, message.dump()}); }

  // Runs before the upgrade, while an HTTP status can still be the answer. The take methods look
  // things up again, because an agent or session may vanish during the handshake.
  Answer decide(const RecordedRequest& r) {
    const std::string path = pathOf(r.target);
    if (path == "/agent") {
      if (!registry.deviceByToken(bearer(r))) {
        logLine({"relay: refused an agent with an unknown token (401)"});
        return refuseUpgrade(401, "Mac не подключён: неизвестный токен устройства");
      }
      return Answer::Upgrade();
    }
    if (path.starts_with("/data/")) {
      auto it = sessions.find(path.substr(6));
      // A session that already has its agent is refused like an unknown one, so a second data
      // connection cannot replace the first.
      if (it == sessions.end() || it->second->agent) {
        logLine({"relay: refused a data connection for an unknown session", path.substr(6)});
        return refuseUpgrade(404, "Нет такого сеанса");
      }
      auto device = registry.deviceByToken(bearer(r));
      // Being paired is not enough: the token must belong to the device that was asked to open
      // this session.
      if (!device || device->id != it->second->device) {
        logLine({"relay: refused a data connection with a wrong token for session", it->first});
        return refuseUpgrade(401, "Неверный токен устройства");
      }
      return Answer::Upgrade();
    }
    if (path == "/assistant" || path.starts_with("/assistant/")) {
      // "/assistant/" is 11 characters long, so "/assistant/ab12" names device ab12, while
      // "/assistant" and "/assistant/" give empty text, meaning the newest agent.
      auto control = pick(path.size() > 11 ? path.substr(11) : "");
      if (!control) return refuseUpgrade(503, "Mac не на связи");
      auto device = registry.device(control->device);
      if (device && device->paused) return refuseUpgrade(423, kPausedReason);
      return Answer::Upgrade();
    }
    // DevTools clients read the WebSocket address from this path, which leads them on to
    // /assistant.
    if (path == "/json/version" || path == "/json/version/") {
      return Answer::Reply(200, json{{"Browser", "Tavrix relay"},
                                     {"Protocol-Version", "1.3"},
                                     {"webSocketDebuggerUrl", relayUrl + "/assistant"}}
                                    .dump());
    }
    return refuseUpgrade(404, "Нет такого адреса");
  }

  void take(Peer peer) {
    const std::string path = pathOf(peer->request.target);
    if (path == "/agent") return takeAgent(std::move(peer));
    if (path.starts_with("/data/")) return takeData(std::move(peer), path.substr(6));
    if (path.starts_with("/assistant")) return takeAssistant(std::move(peer), path.size() > 11 ? path.substr(11) : "");
    endPeer(*peer);
  }

  void takeAgent(Peer peer) {
    auto device = registry.deviceByToken(bearer(peer->request));
    if (!device) return closePeer(peer, 4401, "unpaired");  // unpaired during the handshake
    peer->ws.read_message_max(kControlMessageMax);
    auto c = std::make_shared<Control>(Control{peer, device->id, device->name, peer->request.header("X-Agent-Version")});
    controls.push_back(c);
    // applyPaused reaches only connected agents, so hello carries the flag for one that was
    // offline when it changed.
    send(*c, {{"op", "hello"}, {"paused", device->paused}});
    logLine({"relay: agent", c->device, "(" + printable(c->name) + ")", "connected, version",
             printable(c->version) + (device->paused ? ", paused" : "")});
    // The coroutine holds shared pointers to the State and the Control, so both live until its
    // reading ends.
    asio::co_spawn(peer->ws.get_executor(), readControl(shared_from_this(), c), asio::detached);
  }

  static asio::awaitable<void> readControl(std::shared_ptr<State> self, std::shared_ptr<Control> c) {
    beast::flat_buffer buf;
    std::string why;
    for (;;) {
      auto [ec, n] = co_await c->peer->ws.async_read(buf, tuple);
      if (ec) {
        why = closeText(ec, *c->peer);
        break;
      }
      std::istringstream in(beast::buffers_to_string(buf.data()));
      // Without this the next read would append to the message just handled. The text was copied
      // out above, so nothing still refers to the buffer.
      buf.consume(buf.size());
      json m;
      try {
        in >> m;  // the first JSON value; anything after it does not count
      } catch (const json::exception&) {
        logLine({"relay: agent", c->device, "sent a message that is not JSON; ignored"});
        continue;
      }
      self->onControlMessage(*c, m);
    }
    // Removes this one connection; another from the same device stays. Open sessions go on too, as
    // they run over their own data connections.
    std::erase(self->controls, c);
    endPeer(*c->peer);
    logLine({"relay: agent", c->device, "disconnected:", why});
  }

  void onControlMessage(Control& c, const json& m) {
    // The contains test must come first: on a const json, operator[] with a missing key is
    // undefined. The checks below keep the same order. An op that is not a string becomes empty
    // text and ends in the unknown branch.
    const json* op = m.is_object() && m.contains("op") ? &m["op"] : nullptr;
    const std::string name = op && op->is_string() ? op->get<std::string>() : "";
    if (name == "status") {
      const bool chrome = m.contains("chrome") && m["chrome"].is_boolean() && m["chrome"].get<bool>();
      if (!c.reported || chrome != c.chrome)
        logLine({"relay: agent", c.device, chrome ? "reports its browser up" : "reports no browser"});
      c.chrome = chrome, c.reported = true;
    } else if (name == "set_paused" && m.contains("paused") && m["paused"].is_boolean()) {
      applyPaused(c.device, m["paused"].get<bool>(), "the agent");
    } else {
      logLine({"relay: agent", c.device, "sent an unknown message; ignored:", m.dump().substr(0, 200)});
    }
  }

  // Pauses from the agent and from the service both pass through here. Each control connection of
  // the device is told, including the one that asked, so the agent gets its own request back as
  // confirmation.
  void applyPaused(const std::string& device, bool paused, std::string_view who) {
    registry.setPaused(device, paused);
    for (auto& c : controls)
      if (c->device == device) send(*c, {{"op", paused ? "paused" : "resumed"}});
    logLine({"relay: device", device, paused ? "paused by" : "resumed by", who});
    if (paused) refusePending(device);
  }

  // A paused agent opens no new session: its assistants still waiting hear
  // why at once instead of at the end of the open timeout. Open ones go on.
  void refusePending(const std::string& device) {
    for (auto it = sessions.begin(); it != sessions.end();) {
      auto& s = *it->second;
      if (s.device != device || s.agent) {
        ++it;
        continue;
      }
      // If the timer's handler is already queued, cancel cannot stop it; it then finds no session
      // under this cid and returns.
      s.timer->cancel();
      closePeer(s.assistant, kPausedCloseCode, std::string(kPausedReason));
      logLine({"relay: session", s.cid, "refused: the device was paused"});
      // Comes last because s refers into the entry being erased. closePeer keeps its own pointer
      // to the connection, so the close still completes.
      it = sessions.erase(it);
    }
  }

  void takeData(Peer peer, const std::string& cid) {
    auto it = sessions.find(cid);
    if (it == sessions.end() || it->second->agent) return endPeer(*peer);  // timed out meanwhile
    auto& s = *it->second;
    // This turns the session from pending to open. It also covers a timer handler already queued
    // when cancel is called: the handler sees agent set and leaves the session alone.
    s.agent = peer;
    s.timer->cancel();
    logLine({"relay: session", cid, "open: assistant <-> agent", s.device});
    // cid is captured by value, since the parameter refers to a temporary made in take. Erasing
    // the entry drops the session's hold on both connections.
    bridge(s.assistant, peer, [self = shared_from_this(), cid](std::string why) {
      self->sessions.erase(cid);
      logLine({"relay: session", cid, "closed:", why});
    });
  }

  void takeAssistant(Peer peer, const std::string& device) {
    auto c = pick(device);
    if (!c) return closePeer(peer, 1013, "no agent online");
    auto s = std::make_shared<Session>();
    s->cid = randomHex(8);
    // Fixes the session to the device picked now; decide compares the data connection's token with
    // this id.
    s->device = c->device;
    s->assistant = peer;
    s->timer = std::make_unique<asio::steady_timer>(peer->ws.get_executor(), options.openTimeout);
    // Captures the cid and not the session: the session owns the timer, so a handler owning the
    // session would keep both alive in a circle.
    s->timer->async_wait([self = shared_from_this(), cid = s->cid](boost::system::error_code ec) {
      if (ec) return;
      auto it = self->sessions.find(cid);
      if (it == self->sessions.end() || it->second->agent) return;
      logLine({"relay: session", cid, "was not opened by the agent in time"});
      closePeer(it->second->assistant, 1011, "the agent did not open the session");
      self->sessions.erase(it);
    });
    // Stored before "open" is sent, so the agent's data connection finds the entry.
    sessions.emplace(s->cid, s);
    ++total;
    send(*c, {{"op", "open"}, {"cid", s->cid}});
    logLine({"relay: session", s->cid, "requested by an assistant; sent \"open\" to agent", c->device});
  }

  // With closeFrame the control connection is closed with 4401. Otherwise the agent gets "bye" and
  // the connection stays listed until its reader ends.
  void unpair(const std::string& device, bool closeFrame) {
    for (auto& c : controls)
      if (c->device == device) closeFrame ? closePeer(c->peer, 4401, "unpaired") : send(*c, {{"op", "bye"}});
    logLine({"relay: device", device, "unpaired", closeFrame ? "(close 4401)" : "(\"bye\")"});
  }

  HubState snapshot() const {
    HubState st;
    for (auto& c : controls) st.agents.push_back({c->device, c->name, c->version, c->chrome});
    // The conditional yields one of the two counters itself, so ++ raises the open or the pending
    // count in st.
    for (auto& [cid, s] : sessions) ++(s->agent ? st.sessionsOpen : st.sessionsPending);
    st.sessionsTotal = total;
    return st;
  }

  // Erases nothing itself: control connections leave the list when their readers end, and open
  // sessions when their bridges do.
  void goAway() {
    for (auto& c : controls) closePeer(c->peer, 1001, "the service is stopping");
    for (auto& [cid, s] : sessions) {
      closePeer(s->assistant, 1001, "the service is stopping");
      if (s->agent) closePeer(s->agent, 1001, "the service is stopping");
    }
  }
};

namespace {
// Blocks the caller until fn has run on the io thread. Never call it from that thread: it would
// wait for work that only it can do.
template <class T>
T onIoThread(testserver::RelayServer& relay, std::function<T()> fn) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  relay.post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  return future.get();
}
}  // namespace

RelayHub::RelayHub(testserver::RelayServer& relay, Registry& registry, HubOptions options)
    : relay_(relay), state_(std::make_shared<State>(registry, options, relay.url())) {
  // Both handlers hold the State and not the RelayHub, so they stay valid if the relay calls them
  // after the hub is destroyed.
  relay.decideWith([s = state_](const RecordedRequest& r) { return s->decide(r); });
  relay.takeUpgrades([s = state_](Peer p) { s->take(std::move(p)); });
}

RelayHub::~RelayHub() = default;

std::string RelayHub::assistantUrl() const { return state_->relayUrl + "/assistant"; }

bool RelayHub::setPaused(const std::string& device, bool paused) {
  // The Registry has its own lock, so an unknown device is answered here without a trip to the io
  // thread.
  if (!state_->registry.device(device)) return false;
  return onIoThread<bool>(relay_, [s = state_, device, paused] {
    s->applyPaused(device, paused, "the service");
    return true;
  });
}

bool RelayHub::unpair(const std::string& device, bool closeFrame) {
  // The token stops working before the agent is told, so an agent that reconnects on hearing "bye"
  // is refused with 401.
  if (!state_->registry.unpair(device)) return false;
  return onIoThread<bool>(relay_, [s = state_, device, closeFrame] {
    s->unpair(device, closeFrame);
    return true;
  });
}

HubState RelayHub::state() const {
  return onIoThread<HubState>(relay_, [s = state_] { return s->snapshot(); });
}

// Starts the closes, then polls up to 20 times, 50 ms apart, and returns after about a second even
// if some peers remain. The sleep is on the calling thread, which leaves the io thread free to
// finish the closes.
void RelayHub::goAway() {
  onIoThread<bool>(relay_, [s = state_] {
    s->goAway();
    return true;
  });
  // Long enough for the peers' close replies on loopback.
  for (int i = 0; i < 20; ++i) {
    const HubState st = state();
    if (st.agents.empty() && st.sessionsOpen == 0 && st.sessionsPending == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tvx::devservice
