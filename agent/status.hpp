// The agent's published state: the status record, setStatus rewriting
// status.json whole, the paused flag and session counter copied into every
// write, and the instance lock on agent.lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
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

// Stores key/value pairs (key, value, key, value, ...; a final key without a
// value is ignored), adds "paused", "sessions" and "updated", and replaces
// status.json through status.json.tmp. Any thread; failures are silent.
void setStatus(std::initializer_list<StatusValue> pairs = {});

// True while the relay says the assistant's access is paused.
std::atomic<bool>& pausedFlag();

// Changes the number of open session tunnels (under the status lock).
void changeSessions(int delta);

// The record as status.json holds it: compact, keys in byte order, "<", ">" and
// "&" escaped. Exposed for the writer's tests.
std::string statusJson();

// True when another process holds the lock on agent.lock. Does not create the
// support folder; creates an empty agent.lock (0600) when the folder exists.
bool running();

// The run loop's single-instance guard: opens agent.lock and keeps it locked for
// the life of the process.
enum class InstanceLock { acquired, heldElsewhere, unavailable };
InstanceLock lockInstance();

}  // namespace tvx
