// The guard's table against the protocol the installed browser serves
// (/json/protocol): every command with a parameter that names a file, a
// folder, a URL, an origin or a permission must be classified by the table,
// so that a browser update cannot open a way past the browser silently.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "agent/chrome.hpp"
#include "agent/guard/rules.hpp"
#include "agent/sys/http.hpp"
#include "tests/support/sandbox.hpp"
#include "tools/testserver/child_process.hpp"

namespace tvx::test {
namespace {

using json = nlohmann::json;

constexpr const char* chromium = "/usr/bin/chromium";

// The protocol description of a Chromium started for the purpose, with a
// profile of its own.
json servedProtocol(const fs::path& dir) {
  const fs::path profile = dir / "profile";
  testserver::ChildProcess browser({chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                                    "--disable-background-networking", "--disable-component-update", "--no-first-run",
                                    "--remote-debugging-port=0", "--user-data-dir=" + profile.string(), "about:blank"},
                                   {}, dir / "chromium.log");
  std::optional<DevToolsPort> port;
  eventually([&] { return (port = parsePortFile(slurp(profile / "DevToolsActivePort"))).has_value(); }, 30s);
  if (!port) return nullptr;
  HttpRequest request;
  request.url = "http://127.0.0.1:" + port->port + "/json/protocol";
  request.timeout = 30s;
  request.direct = true;
  const auto answer = httpExchange(request);
  if (!answer || answer->status != 200) return nullptr;
  return json::parse(answer->body, nullptr, false);
}

// The parameters that reach past the browser by their looks: a name or a
// description about URLs, paths, files, folders, origins or permissions, or
// a permission type; also inside the object types they refer to, a few
// levels down. "Method param.inner" for each.
class Candidates {
 public:
  explicit Candidates(const json& protocol) {
    for (const auto& domain : protocol["domains"])
      for (const auto& type : domain.value("types", json::array()))
        types_[domain["domain"].get<std::string>() + "." + type["id"].get<std::string>()] = {domain["domain"], type};
    for (const auto& domain : protocol["domains"])
      for (const auto& command : domain.value("commands", json::array()))
        for (const auto& param : command.value("parameters", json::array()))
          look(domain["domain"], domain["domain"].get<std::string>() + "." + command["name"].get<std::string>(),
               param, "", 0, {});
  }
  const std::set<std::pair<std::string, std::string>>& found() const { return found_; }

 private:
  void look(const std::string& domain, const std::string& method, const json& param, const std::string& prefix,
            int depth, std::set<std::string> seen) {
    static const std::regex name(R"(url|path|file|folder|director|permission|origin)", std::regex::icase);
    static const std::regex words(R"(\b(file|files|path|paths|folder|folders|directory|directories|url|urls)\b)",
                                  std::regex::icase);
    const std::string n = param.value("name", "");
    std::string ref = param.value("$ref", "");
    if (ref.empty() && param.contains("items")) ref = param["items"].value("$ref", "");
    if (std::regex_search(n, name) || n == "port" || n == "locations" ||
        std::regex_search(param.value("description", ""), words) || ref.find("Permission") != std::string::npos)
      found_.insert({method, prefix + n});
    if (ref.empty() || depth >= 4) return;
    const std::string full = ref.find('.') == std::string::npos ? domain + "." + ref : ref;
    const auto it = types_.find(full);
    if (it == types_.end() || it->second.second.value("type", "") != "object" || seen.contains(full)) return;
    seen.insert(full);
    for (const auto& inner : it->second.second.value("properties", json::array()))
      look(it->second.first, method, inner, prefix + n + ".", depth + 1, seen);
  }

  std::map<std::string, std::pair<std::string, json>> types_;
  std::set<std::pair<std::string, std::string>> found_;
};

bool classified(const std::string& method, const std::string& param) {
  const auto rules = guard::commandRules();
  return std::any_of(rules.begin(), rules.end(), [&](const guard::Rule& r) {
    return r.method == method && (r.param == param || (r.check == guard::Check::refused && r.param.empty()));
  });
}

TEST(GuardProtocol, TheTableClassifiesEveryParameterOfTheInstalledBrowserThatReachesPastIt) {
  ASSERT_TRUE(fs::exists(chromium)) << "no Chromium at " << chromium << ": this test reads its protocol";
  TempDir dir;
  const json protocol = servedProtocol(dir.path());
  ASSERT_TRUE(protocol.is_object() && protocol.contains("domains")) << "no protocol description from Chromium";

  const Candidates candidates(protocol);
  EXPECT_GT(candidates.found().size(), 50u) << "the protocol was read";
  for (const auto& [method, param] : candidates.found())
    EXPECT_TRUE(classified(method, param))
        << method << " " << param << ": not in the guard's table (agent/guard/rules.cpp); classify it and show it "
        << "in docs/security.md";

  // The permission types a grant may carry are the browser's own names.
  std::set<std::string> types;
  for (const auto& domain : protocol["domains"])
    for (const auto& type : domain.value("types", json::array()))
      if (domain["domain"] == "Browser" && type["id"] == "PermissionType")
        for (const auto& value : type["enum"]) types.insert(value.get<std::string>());
  ASSERT_FALSE(types.empty());
  for (std::string_view p : guard::harmlessPermissionTypes())
    EXPECT_TRUE(types.contains(std::string(p))) << p << " is no permission type of this browser";
}

}  // namespace
}  // namespace tvx::test
