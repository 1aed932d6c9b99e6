// The session tunnel: for every "open" from the relay, one browser DevTools
// connection and one relay data connection, with messages copied both ways
// until either side ends: the browser's answers and events streamed
// unchanged, the relay's commands each judged by the link's guard first
// (agent/guard) and passed on unchanged or answered with a refusal. Tunnels
// live on the network thread and outlive the control connection that asked
// for them; a pause ends them all. A session that cannot start still dials
// its data connection and closes it with 1011 and the reason, so the relay
// hears at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/device.hpp"
#include "agent/sys/ws_url.hpp"
#include "agent/timeline.hpp"

namespace tvx::relay {

class Link;

// Largest message either side of a tunnel may send.
inline constexpr std::uint64_t sessionReadLimit = 64ull * 1024 * 1024;

// Sessions at a time, from "open" to their end, waiting for the browser
// included. An "open" beyond them is refused with 1011. A tunnel streams its
// messages through fixed buffers (about 0.1 MiB with its connections'), so
// the cap bounds memory and descriptors, not traffic: room for a hundred
// sessions at once, with a margin.
inline constexpr int maxSessions = 128;

// Refusals (a data connection dialed only to close it) at a time; an "open"
// beyond them too is dropped without a word, and the relay's own time limit
// ends it.
inline constexpr int maxRefusals = 8;

struct Tunnel;

// Sessions and refusals under way, held by the relay link. Network thread only.
struct Admission {
  int sessions = 0;
  int refusals = 0;
  bool capLogged = false;  // the cap's log line since sessions were last below it
  std::vector<std::weak_ptr<Tunnel>> open;  // the tunnels that are open now
};

// Close code of a session that could not start.
inline constexpr int sessionFailedCode = 1011;

// Close code and reason of the data connection of a session that a pause
// ended, or refused while it was starting.
inline constexpr int sessionPausedCode = 4423;
inline constexpr std::string_view sessionPausedReason = "пауза: пользователь закрыл ассистенту доступ к браузеру";

// A session logs this many refused methods, one line each; then one more
// line says that further ones go unlogged.
inline constexpr std::size_t loggedRefusals = 32;

// The relay's data address for a session (agent/sys/ws_url).
using tvx::dataUrl;

// Starts the tunnel for session cid as a task of its own and returns at once.
// Every failure is logged and ends the tunnel. The task holds the link while
// it runs. openRead: when the "open" was read, the origin of the session's
// timeline. Any thread.
void openSession(Link& link, const Config& record, const std::string& cid,
                 Timeline::Clock::time_point openRead = Timeline::Clock::now());

// Ends every open session at once, for a pause: nothing more reaches the
// browser (its connection is cut at once), and each data connection is
// closed with sessionPausedCode and sessionPausedReason once what is under
// way on it has been written; done when they all are (each within twice
// timings.closeTimeout). Sessions still starting see the paused flag before
// they open and are refused the same way. Returns how many were open.
// Network thread only.
boost::asio::awaitable<int> endSessions(Link& link);

}  // namespace tvx::relay
