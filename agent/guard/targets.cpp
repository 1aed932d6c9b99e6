/*
 * Turns browser events into two linked tables, session id to target id and target id to a verdict
 * on its URL, and answers lookups from them. A raw message is first screened by its opening bytes
 * in teaches(), and one that matches is meant to go whole to learn(), which parses it and updates
 * the tables. Lookups by session go through both tables, so sessions on the same target share one
 * record.
 */
#include "agent/guard/targets.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "agent/guard/web_url.hpp"

namespace tvx::guard {
namespace {

using nlohmann::json;

constexpr std::string_view eventHead = R"({"method":")";
constexpr auto taught = std::to_array<std::string_view>({"Target.attachedToTarget", "Target.detachedFromTarget",
                                                         "Target.targetCreated", "Target.targetInfoChanged",
                                                         "Target.targetDestroyed", "Page.frameNavigated"});

// The result points into o, so it is valid only while that JSON value lives unchanged.
const json* member(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  const auto at = o.find(key);
  return at == o.end() ? nullptr : &*at;
}

// A value of another type, such as a number, counts as absent.
const std::string* stringMember(const json& o, const char* key) {
  const json* m = member(o, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool Targets::teaches(std::string_view head) {
  if (!head.starts_with(eventHead)) return false;
  const std::string_view rest = head.substr(eventHead.size());
  // The closing quote must follow the name, so a longer method that merely begins with a listed
  // one does not match.
  for (std::string_view name : taught)
    if (rest.starts_with(name) && rest.substr(name.size()).starts_with('"')) return true;
  return false;
}

void Targets::learn(std::string_view event) {
  // With exceptions off, malformed text gives a discarded value that is no object, so both lookups
  // below return null and learn() leaves.
  const json message = json::parse(event, nullptr, false);
  const std::string* method = stringMember(message, "method");
  const json* params = member(message, "params");
  if (method == nullptr || params == nullptr || !params->is_object()) return;
  const std::string_view name = *method;

  // A target's place: its id (under idKey) and what its URL is.
  const auto note = [this](const json& info, const char* idKey = "targetId") -> const std::string* {
    const std::string* id = stringMember(info, idKey);
    const std::string* url = stringMember(info, "url");
    if (id == nullptr || url == nullptr) return nullptr;
    targets_[*id] = Target{loadsOnlyFromTheWeb(*url), urlScheme(*url)};
    return id;
  };
  if (name == "Target.attachedToTarget") {
    const std::string* session = stringMember(*params, "sessionId");
    const json* info = member(*params, "targetInfo");
    if (session == nullptr || info == nullptr) return;
    if (const std::string* id = note(*info)) sessions_[*session] = *id;
  } else if (name == "Target.detachedFromTarget") {
    if (const std::string* session = stringMember(*params, "sessionId")) detach(*session);
  } else if (name == "Target.targetCreated" || name == "Target.targetInfoChanged") {
    if (const json* info = member(*params, "targetInfo")) note(*info);
  } else if (name == "Target.targetDestroyed") {
    // Sessions still pointing at this id stay in sessions_, but session() then finds no target and
    // returns nothing.
    if (const std::string* id = stringMember(*params, "targetId")) targets_.erase(*id);
  } else if (name == "Page.frameNavigated") {
    // A page's own frame (its id is its target's) went to another address:
    // seen by clients that follow the page's events, target discovery or not.
    const std::string* session = stringMember(message, "sessionId");
    const json* frame = member(*params, "frame");
    const std::string* id = frame != nullptr ? stringMember(*frame, "id") : nullptr;
    if (session == nullptr || id == nullptr) return;
    // A subframe's id differs from the target's, so its navigation leaves the verdict alone.
    if (const auto at = sessions_.find(*session); at != sessions_.end() && at->second == *id) note(*frame, "id");
  }
}

void Targets::detach(const std::string& sessionId) {
  const auto at = sessions_.find(sessionId);
  if (at == sessions_.end()) return;
  // Taken out before the erase destroys the entry; the scan below then sees only the other
  // sessions.
  const std::string target = std::move(at->second);
  sessions_.erase(at);
  // A target no session of this connection holds any more is forgotten too,
  // so the table stays as large as what is attached (without target
  // discovery the browser never says that a target has gone).
  for (const auto& [session, held] : sessions_)
    if (held == target) return;
  // With S1 and S2 both on T, detaching S1 keeps T and detaching S2 then removes it.
  targets_.erase(target);
}

std::optional<Targets::Target> Targets::session(std::string_view sessionId) const {
  const auto at = sessions_.find(sessionId);
  if (at == sessions_.end()) return std::nullopt;
  return target(at->second);
}

std::optional<Targets::Target> Targets::target(std::string_view targetId) const {
  const auto at = targets_.find(targetId);
  if (at == targets_.end()) return std::nullopt;
  // Returned as a copy, so later events cannot alter an answer already given.
  return at->second;
}

}  // namespace tvx::guard
