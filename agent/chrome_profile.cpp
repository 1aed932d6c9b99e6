#include "agent/chrome_profile.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/guard/assistant_folder.hpp"
#include "agent/guard/web_url.hpp"
#include "agent/log.hpp"
#include "agent/process.hpp"
#include "common/sys/files.hpp"

namespace tvx {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The browser's lock and the two links beside it, all removed together.
void removeLock(const fs::path& profileDir) {
  std::error_code ignored;
  for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
    fs::remove(profileDir / name, ignored);
}

// A process that has the lock and is ending (the user just quit the
// browser) is given wait to be gone.
Result<> clearStaleLock(const fs::path& profileDir, std::chrono::milliseconds wait) {
  const auto lock = readProfileLock(profileDir);
  if (!lock) return {};
  if (lock->host != thisHostName())
    return fail("профиль Chrome занят на компьютере «" + lock->host + "»; если это этот Mac под прежним именем, "
                "удалите " + (profileDir / "SingletonLock").string());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (alive(lock->pid)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("профиль Chrome открыт другим процессом (" + std::to_string(lock->pid) +
                  ") без порта для ассистента: закройте это окно Chrome");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  removeLock(profileDir);
  logLine({"Chrome: снята блокировка профиля, оставленная процессом", std::to_string(lock->pid)});
  return {};
}

}  // namespace

std::string thisHostName() {
  char name[256] = {};  // a host name has at most 255 bytes
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::optional<ProfileLock> parseProfileLock(std::string_view target) {
  const auto dash = target.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view digits = target.substr(dash + 1);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return ProfileLock{std::string(target.substr(0, dash)), pid};
}

std::optional<ProfileLock> readProfileLock(const fs::path& profileDir) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(profileDir / "SingletonLock", ec);
  if (ec) return std::nullopt;
  return parseProfileLock(target.string());
}

std::string preparedPreferences(std::string_view current, const fs::path& folder) {
  json prefs = json::parse(current, nullptr, false);
  if (!prefs.is_object()) prefs = json::object();
  const auto set = [&prefs](const char* group, const char* key, json value) {
    if (!prefs[group].is_object()) prefs[group] = json::object();
    prefs[group][key] = std::move(value);
  };
  set("download", "default_directory", folder.string());
  set("download", "directory_upgrade", true);
  set("savefile", "default_directory", folder.string());
  set("profile", "exit_type", "Normal");
  set("profile", "exited_cleanly", true);
  // The Home key (Alt+Home, Shift-Command-H on a Mac) loads the home page in
  // the tab it reaches, by default the browser's own new tab page, which can
  // load any address typed into it: a key the assistant may send would put
  // one of its tabs on a page with powers past the web. A web home page of
  // the user's stays.
  const json& home = prefs["homepage"];
  if (!home.is_string() || home.get<std::string>().empty() || !guard::loadsOnlyFromTheWeb(home.get<std::string>()))
    prefs["homepage"] = "about:blank";
  prefs["homepage_is_newtabpage"] = false;
  return prefs.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<> prepareProfile(const AgentProcess& process) {
  const fs::path& profile = process.settings.profileDir;
  if (auto folder = guard::AssistantFolder(process.settings.assistantDir).prepare(); !folder)
    logLine({"папка ассистента:", folder.error().text});
  if (auto cleared = clearStaleLock(profile, process.timings.profileLockWait); !cleared) return cleared;

  const fs::path prefsFile = profile / "Default" / "Preferences";
  makeFolders(prefsFile.parent_path(), 0700);
  const auto current = readFile(prefsFile);
  const std::string updated = preparedPreferences(current ? *current : "", process.settings.assistantDir);
  if (!current || *current != updated)
    if (auto written = replaceFile(prefsFile, updated, 0600); !written)
      logLine({"настройки профиля Chrome:", written.error().text});
  return {};
}

}  // namespace tvx
