#include "agent/settings.hpp"

#include <cstdlib>
#include <system_error>

#include "common/endpoints.hpp"
#include "agent/timings.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {
Settings& current() {
  static Settings s;
  return s;
}

// Joins and cleans like a path join: no doubled separators, no trailing one.
fs::path cleanJoin(const fs::path& base, const fs::path& rest) {
  fs::path p = (base / rest).lexically_normal();
  if (p.has_filename() || p == p.root_path()) return p;
  return p.parent_path();
}
}  // namespace

Timings& timings() {
  static Timings t;
  return t;
}

std::string env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

Settings settingsFromEnvironment(std::string_view argv0) {
  Settings s;
  s.apiBase = env("TVX_API", endpoints::webBase);
  s.home = env("HOME");
  const std::string customHome = env("TVX_HOME");
  s.supportDir = customHome.empty()
                     ? cleanJoin(s.home, "Library/Application Support/Tavrix")
                     : fs::path(customHome);
  s.cfgPath = cleanJoin(s.supportDir, "device.json");
  s.profileDir = cleanJoin(s.supportDir, "Chrome");
  s.argv0 = argv0;
  std::error_code ec;
  s.startDir = fs::current_path(ec);
  return s;
}

const Settings& settings() { return current(); }

void useSettings(Settings s) { current() = std::move(s); }

fs::path supportFile(std::string_view name) { return cleanJoin(settings().supportDir, name); }

bool Switches::noDialog() { return !env("TVX_NODIALOG").empty(); }
bool Switches::noUpdate() { return !env("TVX_NO_UPDATE").empty(); }
bool Switches::noRestart() { return !env("TVX_UPDATE_NORESTART").empty(); }
bool Switches::underParent() { return !env("TVX_PARENT").empty(); }
std::string Switches::updateBase() { return env("TVX_UPDATE_BASE"); }
std::string Switches::chrome() { return env("TVX_CHROME"); }
std::string Switches::chromeArgs() { return env("TVX_CHROME_ARGS"); }

}  // namespace tvx
