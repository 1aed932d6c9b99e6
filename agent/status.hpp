// The agent's published state: the status record (one per process, held by
// the process object), rewriting status.json whole, the paused flag and
// session counter copied into every write, and the instance lock on
// agent.lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace tvx {

// A key or a value in a setStatus list: a string, an integer or a boolean.
struct StatusValue {
  std::variant<std::string, std::int64_t, bool> v;
  StatusValue(const char* s) : v(std::string(s)) {}
  StatusValue(std::string s) : v(std::move(s)) {}
  StatusValue(std::string_view s) : v(std::string(s)) {}
  StatusValue(int i) : v(std::int64_t{i}) {}
  StatusValue(long i) : v(std::int64_t{i}) {}
  StatusValue(long long i) : v(std::int64_t{i}) {}
  StatusValue(bool b) : v(b) {}
};

// Seconds since 1970: the clock of status.json's times ("updated", "since",
// "last_session").
std::int64_t unixNow();

// What status.json says, and the two counters copied into every write. Any
// thread.
class StatusRecord {
 public:
  // Stores key/value pairs (key, value, key, value, ...; a final key without a
  // value is ignored), adds "paused", "sessions" and "updated", and replaces
  // status.json in supportDir through status.json.tmp. Failures are silent.
  void set(std::initializer_list<StatusValue> pairs, const std::filesystem::path& supportDir);

  // True while the relay says the assistant's access is paused.
  std::atomic<bool>& paused() { return paused_; }

  // Changes the number of open session tunnels (under the record's lock).
  void changeSessions(int delta);
  // The number of open session tunnels.
  int sessions();
  // Waits until no session tunnel is open, or until `until`; true when none is.
  bool waitForNoSessions(std::chrono::steady_clock::time_point until);

  // The record as status.json holds it: compact, keys in byte order, "<", ">"
  // and "&" escaped.
  std::string json();

 private:
  std::string serialiseLocked() const;

  std::mutex mu_;  // guards the record, the session counter and the file write
  std::condition_variable noSessions_;  // the counter reached 0
  std::map<std::string, nlohmann::json> record_{{"state", "starting"}};
  int sessions_ = 0;
  std::atomic<bool> paused_{false};
};

// True when another process holds the lock on agent.lock in supportDir. Does
// not create the folder; creates an empty agent.lock (0600) when it exists.
bool running(const std::filesystem::path& supportDir);

// The run loop's single-instance guard: opens agent.lock in supportDir and
// keeps it locked for the life of the process.
enum class InstanceLock { acquired, heldElsewhere, unavailable };
InstanceLock lockInstance(const std::filesystem::path& supportDir);

}  // namespace tvx
