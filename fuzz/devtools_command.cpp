// The tunnel's guard on the relay's DevTools commands: whatever it lets pass
// must read the same to an independent reader (nlohmann's strict parser): one
// JSON object, and, for every rule the table holds, a parameter the rule
// admits as that reader finds it. A reader that took another of two keys,
// left an escape in a key or a URL undone, or read past a broken message
// would let a command pass that this reading refuses. A refusal is always a
// well-formed error answer; a command put right (a download folder replaced
// by the assistant's folder) passes the guard as it is, and differs from the
// one asked for in that folder only. Commands for a session go only to the
// one session the browser reported on a web page, or to the one on a page of
// the browser's own with what lets it run on.
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/guard/command_guard.hpp"
#include "agent/guard/rules.hpp"
#include "agent/guard/web_url.hpp"
#include "fuzz/fuzz.hpp"

namespace {

using nlohmann::json;
using namespace tvx;

std::filesystem::path folder;

// The value at a rule's parameter path, or nullptr when it is absent there.
const json* at(const json& params, std::string_view path) {
  const json* v = &params;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string key(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (!v->is_object() || !v->contains(key)) return nullptr;
    v = &(*v)[key];
  }
  return v;
}

std::vector<std::string> strings(const json& v) {
  std::vector<std::string> all;
  if (v.is_string()) all.push_back(v.get<std::string>());
  if (v.is_array())
    for (const auto& item : v) fuzz::require(item.is_string(), "a parameter of another type passed"), all.push_back(item);
  fuzz::require(v.is_string() || v.is_array(), "a parameter of another type passed");
  return all;
}

bool listed(std::span<const std::string_view> names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// What the browser reported on this connection: session S on a web page
// (target T), session B on a page of its own (target TB).
guard::Targets reported() {
  guard::Targets t;
  t.learn(R"({"method":"Target.attachedToTarget","params":{"sessionId":"S","targetInfo":{"targetId":"T","type":"page","url":"https://example.com/"}}})");
  t.learn(R"({"method":"Target.attachedToTarget","params":{"sessionId":"B","targetInfo":{"targetId":"TB","type":"page","url":"chrome://settings/"}}})");
  return t;
}

void goesToAWebSession(const json& command, const std::string& method, int nesting) {
  if (!command.contains("sessionId")) return;
  const json& session = command["sessionId"];
  fuzz::require(session.is_string() && nesting == 0, "a command for an unreported session passed");
  if (session == "S") return;
  fuzz::require(session == "B" &&
                    (method == "Runtime.runIfWaitingForDebugger" || method == "Target.detachFromTarget" ||
                     method == "Target.setAutoAttach"),
                "a command for a page of the browser's own passed");
}

// The rules, applied again to the command as nlohmann reads it.
void keepsTheRules(const json& command, int nesting) {
  if (!command.contains("method") || !command["method"].is_string()) return;
  const std::string method = command["method"];
  goesToAWebSession(command, method, nesting);
  const json params = command.contains("params") ? command["params"] : json::object();
  for (const auto& rule : guard::rulesFor(method)) {
    fuzz::require(rule.check != guard::Check::refused, "a refused command passed");
    if (rule.check == guard::Check::passes) continue;
    fuzz::require(params.is_object(), "params of another shape passed");
    const json* v = at(params, rule.param);
    if (v == nullptr) continue;
    if (rule.check == guard::Check::nestedCommand) {
      fuzz::require(v->is_string() && nesting < 3, "a nested command of another type or depth passed");
      const json inner = json::parse(v->get<std::string>(), nullptr, false);
      fuzz::require(inner.is_object(), "a nested message the second reader refuses passed");
      keepsTheRules(inner, nesting + 1);
      continue;
    }
    if (rule.check == guard::Check::notBrowsersOwn || rule.check == guard::Check::webSession) {
      fuzz::require(v->is_string(), "a target of another type passed");
      if (rule.check == guard::Check::notBrowsersOwn)
        fuzz::require(*v != "TB", "an attach to a page of the browser's own passed");
      else
        fuzz::require(*v == (rule.param == "sessionId" ? "S" : "T"), "a command for an unreported session passed");
      continue;
    }
    if (rule.check == guard::Check::harmlessGrant && rule.param == "permission") {
      if (params.contains("setting") && params["setting"] != "granted") continue;
      fuzz::require(v->is_object() && v->contains("name") && (*v)["name"].is_string() &&
                        listed(guard::harmlessPermissionNames(), (*v)["name"]),
                    "a device grant passed");
      continue;
    }
    for (const std::string& s : strings(*v)) {
      switch (rule.check) {
        case guard::Check::webUrl:
          fuzz::require(guard::loadsOnlyFromTheWeb(s), "a URL outside the web passed");
          break;
        case guard::Check::insideFolder:
        case guard::Check::downloadFolder:
          fuzz::require(guard::AssistantFolder(folder).admits(s).has_value(), "a path outside the folder passed");
          break;
        case guard::Check::harmlessGrant:
          fuzz::require(listed(guard::harmlessPermissionTypes(), s), "a device grant passed");
          break;
        case guard::Check::noPaste:
          fuzz::require(!s.starts_with("paste") && !s.starts_with("Paste"), "a paste command passed");
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/tvx-fuzz-folder-XXXXXX";
  if (::mkdtemp(name) == nullptr) std::abort();
  folder = std::filesystem::path(name) / "Tavrix";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static guard::CommandGuard guardian{guard::AssistantFolder(folder)};
  static const guard::Targets targets = reported();
  std::string message(fuzz::text(data, size));
  message.reserve(message.size() + guard::CommandGuard::paddingBytes);
  const auto ruling = guardian.judge(message, targets);
  if (ruling && ruling->action == guard::Ruling::Action::refuse) {
    const json answer = json::parse(ruling->message, nullptr, false);
    fuzz::require(answer.is_object() && answer.contains("error") && answer["error"]["code"] == guard::refusalCode,
                  "a refusal that is no error answer");
    return 0;
  }
  if (ruling) {
    std::string again = ruling->message;
    again.reserve(again.size() + guard::CommandGuard::paddingBytes);
    fuzz::require(!guardian.judge(again, targets), "a command put right that the guard does not pass");
    json asked = json::parse(message, nullptr, false), put = json::parse(again, nullptr, false);
    fuzz::require(asked.is_object() && put.is_object() && put["params"].is_object(), "a command put right unread");
    fuzz::require(put["params"]["downloadPath"] == folder.string(), "a download folder put elsewhere");
    put["params"]["downloadPath"] = asked["params"]["downloadPath"];
    fuzz::require(put == asked, "a command put right that differs in more than its download folder");
    keepsTheRules(json::parse(again), 0);
    return 0;
  }
  const json command = json::parse(message, nullptr, false);
  fuzz::require(command.is_object(), "a message the second reader refuses passed");
  keepsTheRules(command, 0);
  return 0;
}
