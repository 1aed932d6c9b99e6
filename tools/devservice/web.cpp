/*
 * Answers one recorded HTTP request with one canned reply. The target is split into path and
 * query, the path is compared with the routes in turn, and the first match returns; whatever falls
 * through gets a 404. Nothing is kept here between requests: a code issued by the admin route
 * stays with the registry until the pairing route redeems it, while pausing, unpairing and the
 * online state go through the hub.
 */
#include "tools/devservice/web.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "agent/log.hpp"
#include "tools/devservice/logtext.hpp"

namespace tvx::devservice {
using json = nlohmann::json;
using testserver::CannedReply;
using testserver::RecordedRequest;

namespace {

CannedReply reply(int status, const json& body) {
  return {status, "", {{"Content-Type", "application/json; charset=utf-8"}}, body.dump()};
}
// The nested braces build an object, since nlohmann reads a list of [string, value] pairs as one:
// refuse(404, "x") sends {"error":"x"}.
CannedReply refuse(int status, std::string_view reason) { return reply(status, {{"error", reason}}); }
CannedReply page(std::string html) { return {200, "", {{"Content-Type", "text/html; charset=utf-8"}}, std::move(html)}; }

// "a=1&b=2" after the "?" of a target; values are plain (ids, flags), never encoded.
std::map<std::string, std::string> queryOf(const std::string& target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  // Each round cuts one item off the front. For "a=1&close" the first stores a -> 1 and leaves
  // "close"; that has no '=', so the whole item becomes a key with an empty value. A repeated key
  // keeps its last value.
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string item = rest.substr(0, amp);
    const auto eq = item.find('=');
    out[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
  }
  return out;
}

const std::string kStartPage = R"(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Tavrix: локальный сервис</title></head>
<body><h1>Tavrix: локальный сервис</h1>
<p>Код подключения: POST /admin/code. Сеанс ассистента: WebSocket /assistant на адресе relay.</p>
</body></html>
)";

const std::string kDemoPage = std::string(R"(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>)") + std::string(kDemoPageTitle) + R"(</title>
<style>
  body { font-family: sans-serif; margin: 3em; background: #f4f6fb; color: #1d2433; }
  .card { background: white; border-radius: 12px; padding: 2em; box-shadow: 0 2px 12px #0002; max-width: 36em; }
  h1 { color: #3056d3; }
</style></head>
<body><div class="card">
<h1 id="greeting">Привет от ассистента</h1>
<p>Эту страницу открыл ассистент в браузере на Mac через туннель агента.</p>
<p>Нажатий: <span id="count">0</span></p>
</div>
<script>window.tavrixDemo = { clicks: 0, click() { this.clicks++; document.getElementById('count').textContent = this.clicks; return this.clicks; } };</script>
</body></html>
)";

}  // namespace

CannedReply WebSite::answer(const RecordedRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  const auto query = queryOf(r.target);
  const bool post = r.method == "POST";

  if (path == std::string(kWebMount) + "/api/mac/pair") {
    if (!post) return refuse(405, "Неверный запрос: нужен метод POST");
    if (!r.header("Content-Type").starts_with("application/json") || r.header("X-TVX") != "1")
      return refuse(400, "Неверный запрос: нужен JSON и заголовок X-TVX");
    // With exceptions off, malformed JSON comes back as a discarded value, which is_object()
    // rejects below. The contains() tests must precede the [] reads, as reading a missing key of a
    // const object is undefined, and a name of another type is refused here because value() would
    // throw on it.
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string() ||
        body["code"].get<std::string>().empty() || (body.contains("name") && !body["name"].is_string()))
      return refuse(400, "Неверный запрос: нет кода подключения");
    const std::string code = body["code"];
    const std::string name = body.value("name", "");
    auto paired = registry.redeem(code, name);
    if (!paired) {
      logLine({"pairing: refused code", "\"" + printable(code, 16) + "\":", paired.error().text});
      // The error's code becomes the HTTP status, so the registry has to give numbers that are
      // valid as one.
      return refuse(paired.error().code, paired.error().text);
    }
    logLine({"pairing: code", code, "paired", "\"" + printable(name) + "\"", "as device", paired->device.id});
    return reply(200, {{"token", paired->token}, {"relay", relayUrl}});
  }
  if (path == std::string(kWebMount) || path == std::string(kWebMount) + "/") return page(kStartPage);
  if (path == "/demo") return page(kDemoPage);

  if (path == "/admin/code") {
    if (!post) return refuse(405, "Неверный запрос: нужен метод POST");
    const std::string code = registry.issueCode();
    logLine({"pairing: issued code", code});
    return reply(200, {{"code", code}, {"expires_in", codeLife.count()}});
  }
  if (path == "/admin/state") {
    const HubState st = hub.state();
    json devices = json::array();
    for (const Device& d : registry.devices()) {
      json entry = {{"id", d.id}, {"name", d.name}, {"paused", d.paused}, {"online", false}};
      // A device without an agent in this snapshot stays offline and gets no chrome or version
      // key; the comma expression keeps all three assignments under the if.
      for (const auto& a : st.agents)
        if (a.device == d.id) entry["online"] = true, entry["chrome"] = a.chrome, entry["version"] = a.version;
      devices.push_back(entry);
    }
    return reply(200, {{"devices", devices},
                       {"sessions", {{"open", st.sessionsOpen}, {"pending", st.sessionsPending}, {"total", st.sessionsTotal}}}});
  }
  if (path == "/admin/pause" || path == "/admin/resume" || path == "/admin/unpair") {
    if (!post) return refuse(405, "Неверный запрос: нужен метод POST");
    std::vector<std::string> ids;
    // Without the parameter the command goes to every registered device. The ids are gathered
    // first, so no hub call runs while the registry's list is being walked.
    if (auto it = query.find("device"); it != query.end()) {
      ids.push_back(it->second);
    } else {
      for (const Device& d : registry.devices()) ids.push_back(d.id);
    }
    json done = json::array();
    for (const auto& id : ids) {
      // For close only its presence counts, so "close=0" acts like "close". Resume is setPaused()
      // with false.
      const bool ok = path == "/admin/unpair" ? hub.unpair(id, query.contains("close"))
                                              : hub.setPaused(id, path == "/admin/pause");
      if (ok) done.push_back(id);
    }
    // Only a named device can give this 404; a command to all devices when there are none answers
    // 200 with an empty list.
    if (query.contains("device") && done.empty()) return refuse(404, "Нет такого устройства");
    return reply(200, {{"devices", done}});
  }
  return refuse(404, "Нет такой страницы");
}

}  // namespace tvx::devservice
