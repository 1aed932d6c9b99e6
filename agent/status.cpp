#include "agent/status.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/json.hpp"
#include "agent/log.hpp"
#include "agent/settings.hpp"
#include "agent/sys/files.hpp"

namespace tvx {
namespace fs = std::filesystem;
namespace {

std::mutex statusMu;  // guards the record, the session counter and the file write
int sessionCounter = 0;

std::map<std::string, nlohmann::json>& statusRecord() {
  static std::map<std::string, nlohmann::json> record{{"state", "starting"}};
  return record;
}

nlohmann::json toJson(const StatusValue& value) {
  return std::visit([](const auto& x) { return nlohmann::json(x); }, value.v);
}

// Serialises the record; the caller holds statusMu.
std::string serialiseLocked() {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : statusRecord()) object[key] = value;  // std::map: byte order
  return dumpCompact(object);
}

// A link in the lock file's place is not followed: the agent would create or
// lock a file of someone else's choosing. It is logged, and the probe or the
// lock then fails as for any file that cannot be opened.
int openLockFile() {
  const fs::path path = supportFile("agent.lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ELOOP) logLine({"agent.lock:", std::strerror(errno), path.string()});
  return fd;
}

}  // namespace

std::atomic<bool>& pausedFlag() {
  static std::atomic<bool> paused{false};
  return paused;
}

void changeSessions(int delta) {
  std::lock_guard lock(statusMu);
  sessionCounter += delta;
}

void setStatus(std::initializer_list<StatusValue> pairs) {
  std::lock_guard lock(statusMu);
  auto& record = statusRecord();
  for (auto it = pairs.begin(); it != pairs.end() && std::next(it) != pairs.end(); it += 2) {
    const auto* key = std::get_if<std::string>(&it->v);
    if (key != nullptr) record[*key] = toJson(*std::next(it));
  }
  record["paused"] = pausedFlag().load();
  record["sessions"] = sessionCounter;
  record["updated"] = static_cast<std::int64_t>(std::time(nullptr));

  const std::string bytes = serialiseLocked();
  makePrivateFolder(settings().supportDir);
  const auto tmp = supportFile("status.json.tmp");
  auto written = writeFile(tmp, bytes, 0600, AtLink::refuse);
  if (written)
    ::rename(tmp.c_str(), supportFile("status.json").c_str());
  else if (written.error().code == ELOOP)
    logLine({"status.json:", written.error().text});
}

std::string statusJson() {
  std::lock_guard lock(statusMu);
  return serialiseLocked();
}

bool running() {
  int fd = openLockFile();
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return true;
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return false;
}

InstanceLock lockInstance() {
  int fd = openLockFile();
  if (fd < 0) return InstanceLock::unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return InstanceLock::heldElsewhere;
  }
  return InstanceLock::acquired;  // fd stays open, and locked, until the process ends
}

}  // namespace tvx
