// The only source that includes simdjson: its reader validates the whole
// message (UTF-8, escapes, numbers, structure) at several GB/s, so a 1 MiB
// command costs a fraction of a millisecond.
#include "agent/guard/command_guard.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/guard/rules.hpp"
#include "agent/guard/web_url.hpp"
#include "common/text/text.hpp"

namespace tvx::guard {
namespace dom = simdjson::dom;

static_assert(CommandGuard::paddingBytes == simdjson::SIMDJSON_PADDING);

namespace {

// The reader keeps room for messages this large between messages; a larger
// one gets room of its own, given back once it has been judged.
constexpr std::size_t keptCapacity = 2 * 1024 * 1024;
// Commands carried inside commands, at most this deep.
constexpr int maxNesting = 4;
// How much of a method name or URL scheme a refusal quotes.
constexpr std::size_t quotedBytes = 64;

std::string inQuotes(std::string_view s) { return "«" + clipText(s, quotedBytes) + "»"; }

// A key that occurs twice in one object, anywhere in the value: the browser
// takes one of them (the last, inside params), which a reading that took the
// other would not see.
std::optional<std::string_view> duplicateKey(dom::element e) {
  if (dom::array a; e.get_array().get(a) == simdjson::SUCCESS) {
    for (dom::element item : a)
      if (auto d = duplicateKey(item)) return d;
    return std::nullopt;
  }
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  std::vector<std::string_view> keys;
  keys.reserve(o.size());
  for (dom::key_value_pair field : o) {
    keys.push_back(field.key);
    if (auto d = duplicateKey(field.value)) return d;
  }
  std::sort(keys.begin(), keys.end());
  if (auto at = std::adjacent_find(keys.begin(), keys.end()); at != keys.end()) return *at;
  return std::nullopt;
}

// The command's "id" as the browser takes it: a whole number within 32 bits
// (1.0 and 1e2 included), or nothing (the browser then answers without one).
std::optional<std::int64_t> commandId(dom::object command) {
  dom::element id;
  if (command.at_key("id").get(id) != simdjson::SUCCESS) return std::nullopt;
  double value = 0;
  if (std::int64_t i; id.get_int64().get(i) == simdjson::SUCCESS)
    value = static_cast<double>(i);
  else if (id.get_double().get(value) != simdjson::SUCCESS)
    return std::nullopt;
  if (value != std::floor(value) || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<std::string> stringMember(dom::object o, std::string_view key) {
  std::string_view s;
  if (o.at_key(key).get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return std::string(s);
}

// Where a rule's parameter is: absent (the browser's default applies), its
// value, or a params of another shape than the protocol's (the browser would
// fail the command; it is refused here instead of guessed at).
struct Found {
  enum { absent, value, misshapen } kind = absent;
  dom::element element;
};

Found lookup(std::optional<dom::element> params, std::string_view path) {
  if (!params) return {};
  dom::element at = *params;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    dom::object o;
    if (at.get_object().get(o) != simdjson::SUCCESS) return {Found::misshapen, {}};
    if (o.at_key(key).get(at) != simdjson::SUCCESS) return {};
  }
  return {Found::value, at};
}

// A string or an array of strings, as the parameters that name URLs, paths,
// permissions and editing commands are; nothing for anything else.
std::optional<std::vector<std::string_view>> strings(dom::element e) {
  if (std::string_view s; e.get_string().get(s) == simdjson::SUCCESS) return std::vector{s};
  dom::array a;
  if (e.get_array().get(a) != simdjson::SUCCESS) return std::nullopt;
  std::vector<std::string_view> all;
  for (dom::element item : a) {
    std::string_view s;
    if (item.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    all.push_back(s);
  }
  return all;
}

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An address, as a refusal names it: by its scheme.
std::string addressWith(const std::string& scheme) {
  return scheme.empty() ? "адрес без схемы" : "адрес " + inQuotes(scheme + ":…");
}

std::string schemeShown(std::string_view url) { return addressWith(urlScheme(url)); }

std::string browsersOwn(const Targets::Target& target) {
  return "страница самого браузера (" + addressWith(target.scheme) +
         "): у неё права за пределами веба, ассистенту она недоступна";
}

// What a session on a page of the browser's own may still be sent: what lets
// the page go on without the client (a page opened while clients wait for
// new targets is held until it is told to run) and what ends the session.
constexpr auto goOnWithoutClient = std::to_array<std::string_view>(
    {"Runtime.runIfWaitingForDebugger", "Target.detachFromTarget", "Target.setAutoAttach"});

}  // namespace

struct CommandGuard::Reader {
  dom::parser parser;
  Reader() {
    // Sets the depth limit; a parser that could not make its room makes it
    // at the first message (and refuses that one if it cannot).
    if (parser.allocate(64 * 1024, maxDepth) != simdjson::SUCCESS) return;
  }
};

CommandGuard::CommandGuard(AssistantFolder folder) : folder_(std::move(folder)), reader_(std::make_unique<Reader>()) {}
CommandGuard::~CommandGuard() = default;

namespace {

// The judgement of one command, given the reader for commands inside it.
class Judge {
 public:
  Judge(const AssistantFolder& folder, const Targets& targets, dom::parser& parser)
      : folder_(folder), targets_(targets), parser_(parser) {}

  // Why the message may not pass; nothing when it may. The method, id and
  // session of the outermost command are noted for the answer.
  std::optional<std::string> judge(std::string_view message, int nesting) {
    dom::element doc;
    if (const auto error = parser_.parse(message.data(), message.size(), false).get(doc); error) {
      if (error == simdjson::DEPTH_ERROR)
        return "сообщение вложено глубже " + std::to_string(CommandGuard::maxDepth) + " уровней";
      return std::string("сообщение не читается как JSON: ") + simdjson::error_message(error);
    }
    dom::object command;
    if (doc.get_object().get(command) != simdjson::SUCCESS) return "сообщение — не объект JSON";
    if (nesting == 0) {
      id = commandId(command);
      sessionId = stringMember(command, "sessionId");
    }
    // (The browser's own answer to a duplicate "id" names the first one, as this does.)
    if (auto d = duplicateKey(doc)) return "ключ " + inQuotes(*d) + " повторяется: браузер прочёл бы команду иначе";
    std::string_view name;
    if (command.at_key("method").get_string().get(name) != simdjson::SUCCESS) return std::nullopt;  // the browser refuses it
    if (nesting == 0) method = name;
    const std::string shown = clipText(name, quotedBytes);
    // A command for a session goes to that session's target (inside another
    // command, to a session of the target that one goes to, which the
    // browser never reports here: refused).
    if (dom::element session; command.at_key("sessionId").get(session) == simdjson::SUCCESS) {
      std::string_view id;
      if (session.get_string().get(id) != simdjson::SUCCESS) return shown + ": сеанс указан не строкой";
      if (auto why = onSession(id, name, nesting)) return shown + ": " + *why;
    }
    const auto rules = rulesFor(name);
    if (rules.empty()) return std::nullopt;
    std::optional<dom::element> params;
    if (dom::element p; command.at_key("params").get(p) == simdjson::SUCCESS) params = p;
    // A command carried inside is judged last: reading it reuses the reader,
    // and this command's values are gone after it.
    for (const Rule& rule : rules)
      if (rule.check != Check::nestedCommand)
        if (auto why = breaks(rule, params, nesting)) return shown + ": " + *why;
    for (const Rule& rule : rules)
      if (rule.check == Check::nestedCommand)
        if (auto why = breaks(rule, params, nesting)) return shown + ": " + *why;
    return std::nullopt;
  }

  std::optional<std::int64_t> id;
  std::optional<std::string> sessionId;
  std::string method;
  // Download folders outside the assistant's folder, by parameter: the
  // command passes with the folder in their place.
  std::vector<std::string_view> misplacedFolders;

 private:
  // Why a command may not go to the session: one the browser never opened
  // here (a command inside another one names a session of that one's
  // target, which the browser reports only inside its answers), or one on a
  // page of the browser's own.
  std::optional<std::string> onSession(std::string_view id, std::string_view name, int nesting) const {
    const auto target = nesting == 0 ? targets_.session(id) : std::nullopt;
    if (!target) return "сеанс " + inQuotes(id) + " браузер этому соединению не открывал";
    if (target->web || listed(goOnWithoutClient, name)) return std::nullopt;
    return browsersOwn(*target);
  }

  // Why the command breaks the rule; nothing when it keeps it.
  std::optional<std::string> breaks(const Rule& rule, std::optional<dom::element> params, int nesting) {
    if (rule.check == Check::passes) return std::nullopt;
    if (rule.check == Check::refused) return "команда недоступна ассистенту";
    const Found found = lookup(params, rule.param);
    if (found.kind == Found::absent) return std::nullopt;
    const std::string param = inQuotes(rule.param);
    if (found.kind == Found::misshapen) return "параметры не того вида, что у команды";
    if (rule.check == Check::nestedCommand) return nested(found.element, nesting);
    if (rule.check == Check::harmlessGrant && rule.param == "permission") return descriptorGrant(found.element, params);
    const auto values = strings(found.element);
    if (!values) return "параметр " + param + " не того типа";
    if (rule.check == Check::notBrowsersOwn || rule.check == Check::webSession) {
      if (values->size() != 1 || !found.element.is_string()) return "параметр " + param + " не того типа";
      return onTarget(rule, values->front());
    }
    if (rule.check == Check::downloadFolder) {
      if (values->size() != 1) return "параметр " + param + " не того типа";
      if (folder_.admits(values->front())) return std::nullopt;
      // Put right, not refused; a command carried inside another is not rewritten.
      if (nesting > 0) return "папка загрузок вне папки ассистента";
      misplacedFolders.push_back(rule.param);
      return std::nullopt;
    }
    for (std::string_view v : *values)
      if (auto why = breaksWith(rule.check, v)) return why;
    return std::nullopt;
  }

  // A target named by id, or the session or attached target that a command
  // inside this one goes to.
  std::optional<std::string> onTarget(const Rule& rule, std::string_view id) const {
    if (rule.check == Check::notBrowsersOwn) {
      const auto target = targets_.target(id);
      return target && !target->web ? std::optional(browsersOwn(*target)) : std::nullopt;
    }
    const auto target = rule.param == "sessionId" ? targets_.session(id) : targets_.target(id);
    if (!target) return "цель " + inQuotes(id) + " браузер этому соединению не называл";
    return target->web ? std::nullopt : std::optional(browsersOwn(*target));
  }

  std::optional<std::string> breaksWith(Check check, std::string_view v) {
    switch (check) {
      case Check::webUrl:
        if (loadsOnlyFromTheWeb(v)) return std::nullopt;
        return schemeShown(v) + " не открывается: ассистенту доступны только веб-адреса "
                                "(http, https, data, blob, about:blank)";
      case Check::insideFolder:
        if (auto inside = folder_.admits(v); !inside) return inside.error().text;
        return std::nullopt;
      case Check::harmlessGrant:
        if (listed(harmlessPermissionTypes(), v)) return std::nullopt;
        return grantRefused(v);
      case Check::noPaste:
        if (!asciiLower(v).starts_with("paste")) return std::nullopt;
        return "команда " + inQuotes(v) + " вставила бы буфер обмена Mac в страницу: это решает только пользователь";
      default:
        return "команда недоступна ассистенту";
    }
  }

  static std::string grantRefused(std::string_view permission) {
    return "разрешение " + inQuotes(permission) +
           " не выдаётся ассистенту: камера, микрофон, экран, буфер обмена, местоположение и устройства Mac — "
           "решение пользователя (браузер спросит его сам)";
  }

  // setPermission: a "granted" setting of a permission that reaches past the window.
  std::optional<std::string> descriptorGrant(dom::element descriptor, std::optional<dom::element> params) {
    std::string_view setting;
    dom::object p;
    if (params && params->get_object().get(p) == simdjson::SUCCESS &&
        p.at_key("setting").get_string().get(setting) == simdjson::SUCCESS && setting != "granted")
      return std::nullopt;
    std::string_view name;
    if (descriptor.at_key("name").get_string().get(name) != simdjson::SUCCESS)
      return "параметр «permission» не того вида";
    if (listed(harmlessPermissionNames(), name)) return std::nullopt;
    return grantRefused(name);
  }

  // A command carried as text inside this one, judged like the outer one.
  std::optional<std::string> nested(dom::element message, int nesting) {
    std::string_view text;
    if (message.get_string().get(text) != simdjson::SUCCESS) return "вложенная команда не текст";
    if (nesting + 1 >= maxNesting) return "команды вложены слишком глубоко";
    const simdjson::padded_string inner(text);
    if (auto why = judge(inner, nesting + 1)) return "вложенная команда: " + *why;
    return std::nullopt;
  }

  const AssistantFolder& folder_;
  const Targets& targets_;
  dom::parser& parser_;
};

std::string answerFor(const Judge& judged, const std::string& why) {
  nlohmann::ordered_json answer;
  if (judged.id) answer["id"] = *judged.id;
  answer["error"] = {{"code", refusalCode}, {"message", "Tavrix: " + why}};
  if (judged.sessionId) answer["sessionId"] = *judged.sessionId;
  // Texts from the message may hold bytes that are not UTF-8 (a refusal
  // quotes part of them): replaced, never refused.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The command with the assistant's folder as each misplaced download folder.
// Read again by a reader that keeps the members' order: the message is known
// to be one object without a key twice, so both readings agree.
std::string withFolder(std::string_view message, const Judge& judged, const std::filesystem::path& folder) {
  auto command = nlohmann::ordered_json::parse(message);
  for (std::string_view param : judged.misplacedFolders) command["params"][std::string(param)] = folder.string();
  return command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<Ruling> CommandGuard::judge(std::string_view message, const Targets& targets) {
  Judge judged(folder_, targets, reader_->parser);
  const auto why = judged.judge(message, 0);
  // A large message's room is given back; small ones keep reusing theirs.
  if (reader_->parser.capacity() > keptCapacity) reader_ = std::make_unique<Reader>();
  if (why) return Ruling{Ruling::Action::refuse, answerFor(judged, *why), judged.method, *why};
  if (judged.misplacedFolders.empty()) return std::nullopt;
  return Ruling{Ruling::Action::replace, withFolder(message, judged, folder_.path()), judged.method,
                clipText(judged.method, quotedBytes) + ": папка загрузок заменена папкой ассистента " +
                    folder_.path().string()};
}

}  // namespace tvx::guard
