#include "agent/settings.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "common/endpoints.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {
// Joins and cleans like a path join: no doubled separators, no trailing one.
fs::path cleanJoin(const fs::path& base, const fs::path& rest) {
  fs::path p = (base / rest).lexically_normal();
  // A trailing separator leaves an empty filename, so "/a/b/" becomes "/a/b", while "/" equals its
  // own root and stays.
  if (p.has_filename() || p == p.root_path()) return p;
  return p.parent_path();
}
// The file of the running program as the system names it now.
std::string runningExecutable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // learns the size
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  return std::string(buf.data());
#elif defined(__linux__)
  std::array<char, PATH_MAX> buf{};
  // readlink writes no terminator, so the string's length must come from n.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
#else
  return "";  // unknown here: the agent then counts as outside a bundle
#endif
}

}  // namespace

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
  const std::string assistantDir = env("TVX_ASSISTANT_DIR");
  s.assistantDir = assistantDir.empty() ? cleanJoin(s.home, "Downloads/Tavrix") : cleanJoin(assistantDir, "");
  s.argv0 = argv0;
  s.executable = runningExecutable();
  std::error_code ec;
  s.startDir = fs::current_path(ec);
  return s;
}

fs::path Settings::supportFile(std::string_view name) const { return tvx::supportFile(supportDir, name); }

fs::path supportFile(const fs::path& supportDir, std::string_view name) { return cleanJoin(supportDir, name); }

Switches Switches::fromEnvironment() {
  // Flags test only for a non-empty value, so TVX_NO_UPDATE=0 also sets noUpdate.
  return {.noDialog = !env("TVX_NODIALOG").empty(),
          .noUpdate = !env("TVX_NO_UPDATE").empty(),
          .noRestart = !env("TVX_UPDATE_NORESTART").empty(),
          .underParent = !env("TVX_PARENT").empty(),
          .updateBase = env("TVX_UPDATE_BASE"),
          .chrome = env("TVX_CHROME"),
          .chromeArgs = env("TVX_CHROME_ARGS"),
          .timeline = !env("TVX_TIMELINE").empty()};
}

}  // namespace tvx
