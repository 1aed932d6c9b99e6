#include "app/tty/user_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tvx::app::tty {
namespace fs = std::filesystem;

fs::path configFolder(const fs::path& home, const std::string& bundleID) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path root = (xdg != nullptr && *xdg == '/') ? fs::path(xdg) : home / ".config";
  return root / bundleID;
}

namespace {

nlohmann::json readObject(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

}  // namespace

bool replaceFile(const fs::path& file, const std::string& data) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out.flush()) return false;
  }
  fs::rename(tmp, file, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  const auto object = readObject(file_);
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

void UserDefaults::setBool(const std::string& key, bool value) const {
  auto object = readObject(file_);
  object[key] = value;
  (void)replaceFile(file_, object.dump(2) + "\n");
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<pid_t> InstanceLock::runningInstances() {
  if (fd_ >= 0) return {::getpid()};
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Ours for the life of the process; the system drops it however the process ends.
    fd_ = fd;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
    return {::getpid()};
  }
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  const long holder = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
  // The holder may not have written its pid yet; any other pid than ours stands for it.
  return {holder > 0 ? static_cast<pid_t>(holder) : static_cast<pid_t>(-1)};
}

}  // namespace tvx::app::tty
