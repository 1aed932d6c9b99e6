// What the browser has told one DevTools connection about the targets its
// sessions are attached to: which sessions it opened, and whether each one's
// target is a page of the web (or a frame or worker of one) or one of the
// browser's own (chrome:, devtools:, an extension, the browser's menus and
// dialogs). Those have powers past the web: settings that grant a site the
// camera, the downloads list that opens files on the Mac, the omnibox that
// loads any address. A client may be attached to one without asking for it
// (auto-attach), and the assistant can make the browser open one (a print,
// a key of the browser's own such as the history's), so the guard judges
// every command sent to a session by what the table says of it.
//
// Learnt from the browser's own Target events and from the navigations of a
// target's own frame (Page.frameNavigated, which clients that follow a
// page's events get), which the tunnel streams on unchanged and copies aside
// for this table; nothing else the browser sends is read. One per tunnel
// (sessions belong to one connection); network thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tvx::guard {

class Targets {
 public:
  // Whether a browser message is one of the events the table learns from:
  // a session attached or detached, a target created, changed or gone, a
  // frame navigated. Decided on its first bytes (at least the first 64 or
  // the whole message): the browser writes an event's method first.
  static bool teaches(std::string_view head);

  // Learns from one whole message that teaches() picked out. One that
  // cannot be read changes nothing (its session stays unknown, so commands
  // for it are refused).
  void learn(std::string_view event);

  struct Target {
    bool web = false;    // its URL is one the browser loads from the web
    std::string scheme;  // its URL's scheme, for a refusal to name
  };
  // The target of a session the browser opened on this connection, as last
  // reported; nothing for a session the browser never reported (or whose
  // target it said has gone).
  std::optional<Target> session(std::string_view sessionId) const;
  // A target the browser reported on this connection; nothing when unknown.
  std::optional<Target> target(std::string_view targetId) const;

 private:
  void detach(const std::string& sessionId);

  // Looked up by the views the guard reads, without a copy of the id.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using ById = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
  ById<std::string> sessions_;  // session → its target
  ById<Target> targets_;
};

}  // namespace tvx::guard
