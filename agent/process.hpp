// The agent process's state: its settings, the switches of the TVX_ variables,
// its delays, its status record and the lock that keeps browser launches to
// one at a time. The program's main builds one from the environment at start
// (every TVX_ variable is read there, once) and hands it to the command it
// runs, which passes it (or the piece a function needs) down; a test builds
// its own, with short delays where it needs them.
//
// Threads: settings, switches and timings are set before any thread starts
// and only read afterwards, from any thread; the status record and the launch
// lock guard themselves. The object outlives every thread and task that uses
// it: main's lives until the process ends, a test's until the test has waited
// for what it started.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string_view>

#include "agent/settings.hpp"
#include "agent/status.hpp"
#include "agent/timings.hpp"
#include "agent/update/tools.hpp"

namespace tvx {

// One per process (or per test); neither copied nor moved.
struct AgentProcess {
  AgentProcess() = default;
  AgentProcess(Settings s, Switches w) : settings(std::move(s)), switches(std::move(w)) {}
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Reads HOME and every TVX_ variable; argv0 is the path the process was started by.
  static AgentProcess fromEnvironment(std::string_view argv0);

  // Writes the status record with these pairs to status.json in the support folder.
  void setStatus(std::initializer_list<StatusValue> pairs = {}) { status.set(pairs, settings.supportDir); }

  Settings settings;
  Switches switches;
  Timings timings;  // the product's values unless a test or test program shortens them
  UpdateTools updateTools;  // the product's paths unless a test points them at stand-ins
  StatusRecord status;
  std::mutex browserLaunch;  // one browser launch at a time (ensureChrome)
  // A browser that is an application bundle is opened through Launch Services
  // (macOS); a test elsewhere takes that way with the `open` stand-in.
  bool launchServices = launchServicesHere;

#if defined(__APPLE__)
  static constexpr bool launchServicesHere = true;
#else
  static constexpr bool launchServicesHere = false;
#endif
};

}  // namespace tvx
