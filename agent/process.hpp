// The agent process's state: its settings, the switches of the TVX_ variables,
// its delays and its status record. The program's main builds one from the environment at start
// (every TVX_ variable is read there, once) and hands it to the command it
// runs; a test builds its own, with short delays where it needs them.
#pragma once

#include <string_view>

#include "agent/settings.hpp"
#include "agent/status.hpp"
#include "agent/timings.hpp"

namespace tvx {

// One per process (or per test); neither copied nor moved.
struct AgentProcess {
  AgentProcess() = default;
  AgentProcess(Settings s, Switches w) : settings(std::move(s)), switches(std::move(w)) {}
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Reads HOME and every TVX_ variable; argv0 is the path the process was started by.
  static AgentProcess fromEnvironment(std::string_view argv0);

  Settings settings;
  Switches switches;
  Timings timings;  // the product's values unless a test or test program shortens them
  StatusRecord status;
};

// The object in force, for the parts that do not take it from their caller
// yet (settings(), switches() and timings() read it): main's or a test's once
// installed, else one with empty settings, no switches and the product's delays.
AgentProcess& process();

// Installs p (not owned; it must outlive its use) before other threads start;
// nullptr goes back to the defaults.
void useProcess(AgentProcess* p);

}  // namespace tvx
