#include "agent/status.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/json.hpp"
#include "agent/log.hpp"
#include "agent/settings.hpp"
#include "common/sys/files.hpp"
#include "common/sys/lock.hpp"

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
Result<LockFile> tryAgentLock() {
  const fs::path path = supportFile("agent.lock");
  auto lock = tryLockFile(path, AtLink::refuse);
  if (!lock && lock.error().code == ELOOP) logLine({"agent.lock:", std::strerror(ELOOP), path.string()});
  return lock;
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
  // A temporary of a fixed name, written only under statusMu; a link there
  // is refused.
  auto written = replaceFile(supportFile("status.json"), bytes, 0600,
                             {.temporary = supportFile("status.json.tmp"), .sync = false});
  if (!written && written.error().code == ELOOP) logLine({"status.json:", written.error().text});
}

std::string statusJson() {
  std::lock_guard lock(statusMu);
  return serialiseLocked();
}

bool running() {
  auto lock = tryAgentLock();
  return lock && !lock->held;  // the probe's own lock ends with its descriptor
}

InstanceLock lockInstance() {
  auto lock = tryAgentLock();
  if (!lock) return InstanceLock::unavailable;
  if (!lock->held) return InstanceLock::heldElsewhere;
  lock->fd.release();  // open, and locked, until the process ends
  return InstanceLock::acquired;
}

}  // namespace tvx
