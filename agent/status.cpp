#include "agent/status.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "agent/json.hpp"
#include "agent/log.hpp"
#include "agent/settings.hpp"
#include "common/sys/files.hpp"
#include "common/sys/lock.hpp"

namespace tvx {

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }
namespace fs = std::filesystem;
namespace {

nlohmann::json toJson(const StatusValue& value) {
  return std::visit([](const auto& x) { return nlohmann::json(x); }, value.v);
}

// A link in the lock file's place is not followed: the agent would create or
// lock a file of someone else's choosing. It is logged, and the probe or the
// lock then fails as for any file that cannot be opened.
Result<LockFile> tryAgentLock(const fs::path& supportDir) {
  const fs::path path = supportFile(supportDir, "agent.lock");
  auto lock = tryLockFile(path, AtLink::refuse);
  if (!lock && lock.error().code == ELOOP) logLine({"agent.lock:", std::strerror(ELOOP), path.string()});
  return lock;
}

}  // namespace

// Serialises the record; the caller holds mu_.
std::string StatusRecord::serialiseLocked() const {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : record_) object[key] = value;  // std::map: byte order
  return dumpCompact(object);
}

void StatusRecord::changeSessions(int delta) {
  std::lock_guard lock(mu_);
  sessions_ += delta;
  if (sessions_ == 0) noSessions_.notify_all();
}

int StatusRecord::sessions() {
  std::lock_guard lock(mu_);
  return sessions_;
}

bool StatusRecord::waitForNoSessions(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return noSessions_.wait_until(lock, until, [this] { return sessions_ == 0; });
}

void StatusRecord::set(std::initializer_list<StatusValue> pairs, const fs::path& supportDir) {
  std::lock_guard lock(mu_);
  for (auto it = pairs.begin(); it != pairs.end() && std::next(it) != pairs.end(); it += 2) {
    const auto* key = std::get_if<std::string>(&it->v);
    if (key != nullptr) record_[*key] = toJson(*std::next(it));
  }
  record_["paused"] = paused_.load();
  record_["sessions"] = sessions_;
  record_["updated"] = unixNow();

  const std::string bytes = serialiseLocked();
  makePrivateFolder(supportDir);
  // A temporary of a fixed name, written only under mu_; a link there is
  // refused.
  auto written = replaceFile(supportFile(supportDir, "status.json"), bytes, 0600,
                             {.temporary = supportFile(supportDir, "status.json.tmp"), .sync = false});
  if (!written && written.error().code == ELOOP) logLine({"status.json:", written.error().text});
}

std::string StatusRecord::json() {
  std::lock_guard lock(mu_);
  return serialiseLocked();
}

bool running(const fs::path& supportDir) {
  auto lock = tryAgentLock(supportDir);
  return lock && !lock->held;  // the probe's own lock ends with its descriptor
}

InstanceLock lockInstance(const fs::path& supportDir) {
  auto lock = tryAgentLock(supportDir);
  if (!lock) return InstanceLock::unavailable;
  if (!lock->held) return InstanceLock::heldElsewhere;
  lock->fd.release();  // open, and locked, until the process ends
  return InstanceLock::acquired;
}

}  // namespace tvx
