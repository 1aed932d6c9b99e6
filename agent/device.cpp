#include "agent/device.hpp"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/endpoints.hpp"
#include "agent/json.hpp"
#include "agent/settings.hpp"
#include "agent/sys/files.hpp"
#include "agent/sys/http.hpp"
#include "agent/sys/spawn.hpp"
#include "agent/text.hpp"
#include "agent/timings.hpp"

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

}  // namespace

Result<Config> loadCfg() {
  auto text = readFile(settings().cfgPath);
  if (!text) return std::unexpected(text.error());
  Config cfg;
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() ||
      !fillFields(doc, {{"token", &cfg.Token}, {"relay", &cfg.Relay}, {"name", &cfg.Name}}) ||
      cfg.Token.empty())
    return fail("повреждены настройки");
  return cfg;
}

std::string encodeCfg(const Config& cfg) {
  return "{\n  \"token\": " + jsonString(cfg.Token) + ",\n  \"relay\": " + jsonString(cfg.Relay) +
         ",\n  \"name\": " + jsonString(cfg.Name) + "\n}";
}

Result<> saveCfg(const Config& cfg) {
  makeFolders(settings().supportDir, 0700);
  return replaceFile(settings().cfgPath, encodeCfg(cfg), 0600);
}

std::string computerName() {
  Completed run = runCapturing({"scutil", "--get", "ComputerName"});
  if (run.status && run.output.size() > 1) return trimSpace(run.output);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

Result<> pair(const std::string& code) {
  HttpRequest request;
  request.method = "POST";
  request.url = settings().apiBase + std::string(endpoints::pairPath);
  request.headers = {"Content-Type: application/json", "X-TVX: 1"};
  request.body = dumpCompact(nlohmann::ordered_json{{"code", code}, {"name", computerName()}});
  request.timeout = timings().pairTimeout;

  auto response = httpExchange(request);
  if (!response)
    return fail("нет связи с " + std::string(endpoints::serviceHost) + ": " + response.error().text);

  std::string token, relay, error;
  std::istringstream body(response->body);
  json reply;
  try {
    body >> reply;  // the first JSON value; whatever follows is ignored
  } catch (const json::exception&) {
    reply = nullptr;
  }
  if (reply.is_object()) fillFields(reply, {{"token", &token}, {"relay", &relay}, {"error", &error}});

  if (response->status == 200 && !token.empty())
    return saveCfg(Config{token, relay, computerName()});
  return fail(error.empty() ? response->statusLine : error);
}

}  // namespace tvx
