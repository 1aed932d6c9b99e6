#include "agent/device.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/endpoints.hpp"
#include "agent/json.hpp"
#include "agent/process.hpp"
#include "agent/settings.hpp"
#include "common/sys/files.hpp"
#include "agent/sys/http.hpp"
#include "agent/sys/ws_url.hpp"
#include "common/sys/spawn.hpp"
#include "common/text/text.hpp"


namespace tvx {
namespace {

using json = nlohmann::json;

// Copies string members into fields whose names match without regard to case.
// Returns false when a matching member holds something other than a string
// or null (the whole decoding then fails).
struct FieldSlot {
  const char* name;  // lower case
  std::string* field;
};

bool fillFields(const json& object, std::initializer_list<FieldSlot> fields) {
  bool ok = true;
  for (const auto& [key, value] : object.items()) {
    const std::string lower = asciiLower(key);
    for (const auto& [name, field] : fields) {
      if (lower != name) continue;
      if (value.is_string())
        *field = value.get<std::string>();
      else if (!value.is_null())
        ok = false;
    }
  }
  return ok;
}

std::string jsonString(const std::string& s) { return dumpCompact(json(s)); }

// A pairing reply holds a token, an address and perhaps a sentence of refusal.
constexpr std::size_t pairReplyLimit = 64 * 1024;

bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

Result<Config> decodeCfg(std::string_view text) {
  Config cfg;
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() ||
      !fillFields(doc, {{"token", &cfg.Token}, {"relay", &cfg.Relay}, {"name", &cfg.Name}}) ||
      cfg.Token.empty())
    return fail("повреждены настройки");
  return cfg;
}

Result<> checkRelay(const std::string& relay) {
  if (relay.empty()) return {};
  // Read as the dialer reads it: "ws:/host" and "WS:host" are ws to host.
  auto target = parseWsUrl(relay);
  if (!target) return std::unexpected(target.error());
  if (target->tls || loopbackHost(asciiLower(target->host))) return {};
  return fail("адрес сервера без шифрования (ws://) допустим только для этого компьютера: " + relay);
}

Result<Config> loadCfg(const Settings& settings) {
  auto text = readFile(settings.cfgPath);
  if (!text) return std::unexpected(text.error());
  auto cfg = decodeCfg(*text);
  if (!cfg) return cfg;
  if (auto safe = checkRelay(cfg->Relay); !safe) return std::unexpected(safe.error());
  return cfg;
}

std::string encodeCfg(const Config& cfg) {
  return "{\n  \"token\": " + jsonString(cfg.Token) + ",\n  \"relay\": " + jsonString(cfg.Relay) +
         ",\n  \"name\": " + jsonString(cfg.Name) + "\n}";
}

Result<> saveCfg(const Settings& settings, const Config& cfg) {
  makePrivateFolder(settings.supportDir);
  return replaceFile(settings.cfgPath, encodeCfg(cfg), 0600);
}

std::string computerName() {
  Completed run = runCapturing({"scutil", "--get", "ComputerName"});
  if (run.status && run.output.size() > 1) return trimSpace(run.output);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

Result<> pair(const AgentProcess& process, const std::string& code) {
  HttpRequest request;
  request.method = "POST";
  request.url = process.settings.apiBase + std::string(endpoints::pairPath);
  request.headers = {"Content-Type: application/json", "X-TVX: 1"};
  request.body = dumpCompact(nlohmann::ordered_json{{"code", code}, {"name", computerName()}});
  request.timeout = process.timings.pairTimeout;
  request.maxBody = pairReplyLimit;

  auto response = httpExchange(request);
  if (!response)
    return fail("нет связи с " + std::string(endpoints::serviceHost) + ": " + response.error().text);
  if (response->truncated)
    return fail("ответ сервера длиннее " + std::to_string(pairReplyLimit / 1024) + " КиБ: " + response->statusLine);

  const PairReply reply = parsePairReply(response->body);
  if (response->status == 200 && !reply.token.empty()) {
    if (auto safe = checkRelay(reply.relay); !safe) return safe;
    return saveCfg(process.settings, Config{reply.token, reply.relay, computerName()});
  }
  return fail(reply.error.empty() ? response->statusLine : reply.error);
}

PairReply parsePairReply(std::string_view text) {
  PairReply out;
  std::istringstream body{std::string(text)};
  json reply;
  try {
    body >> reply;  // the first JSON value; whatever follows is ignored
  } catch (const json::exception&) {
    reply = nullptr;
  }
  if (reply.is_object()) fillFields(reply, {{"token", &out.token}, {"relay", &out.relay}, {"error", &out.error}});
  return out;
}

}  // namespace tvx
