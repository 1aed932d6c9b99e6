/*
 * Keeps small per-user state on disk. Defaults are read afresh from the file on each call, and a
 * change rewrites the whole object through saveFile(). The instance lock lasts as long as its
 * descriptor stays open in held_.
 */
#include "app/tty/user_files.hpp"

#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/sys/files.hpp"
#include "common/sys/lock.hpp"

namespace tvx::app::tty {
namespace fs = std::filesystem;

fs::path configFolder(const fs::path& home, const std::string& bundleID) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; unset, empty or relative values fall back to .config
  // under home.
  const fs::path root = (xdg != nullptr && *xdg == '/') ? fs::path(xdg) : home / ".config";
  return root / bundleID;
}

namespace {

nlohmann::json readObject(const fs::path& file) {
  const auto text = readFile(file);
  if (!text) return nlohmann::json::object();
  // With exceptions turned off, malformed text gives a discarded value, which is no object and so
  // reads as empty.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

}  // namespace

bool saveFile(const fs::path& file, const std::string& data) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  return replaceFile(file, data, 0644).has_value();
}

bool UserDefaults::boolForKey(const std::string& key) const {
  const auto object = readObject(file_);
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

void UserDefaults::setBool(const std::string& key, bool value) const {
  auto object = readObject(file_);
  object[key] = value;
  (void)saveFile(file_, object.dump(2) + "\n");
}

std::vector<pid_t> InstanceLock::runningInstances() {
  // Answered without locking again: an flock belongs to the open file, so a second open here would
  // find it taken.
  if (held_) return {::getpid()};
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  auto lock = tryLockFile(file_);
  if (!lock) return {};
  if (lock->held) {
    // Ours for the life of the process; the system drops it however the process ends.
    held_ = std::move(lock->fd);
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(held_.get(), 0) == 0) (void)::pwrite(held_.get(), pid.data(), pid.size(), 0);
    return {::getpid()};
  }
  // Reading one byte less than the zeroed buffer keeps it terminated for strtol(), which stops at
  // the newline: "4321\n" gives 4321.
  char buf[32] = {};
  const ssize_t n = ::pread(lock->fd.get(), buf, sizeof buf - 1, 0);
  const long holder = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
  // The holder may not have written its pid yet; any other pid than ours stands for it.
  return {holder > 0 ? static_cast<pid_t>(holder) : static_cast<pid_t>(-1)};
}

}  // namespace tvx::app::tty
