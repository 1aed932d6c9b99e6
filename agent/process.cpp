#include "agent/process.hpp"

#include <atomic>

namespace tvx {
namespace {
std::atomic<AgentProcess*> installed{nullptr};

AgentProcess& defaults() {
  static AgentProcess p;
  return p;
}
}  // namespace

AgentProcess AgentProcess::fromEnvironment(std::string_view argv0) {
  return AgentProcess(settingsFromEnvironment(argv0), Switches::fromEnvironment());
}

AgentProcess& process() {
  AgentProcess* p = installed.load(std::memory_order_acquire);
  return p != nullptr ? *p : defaults();
}

void useProcess(AgentProcess* p) { installed.store(p, std::memory_order_release); }

const Settings& settings() { return process().settings; }
const Switches& switches() { return process().switches; }
Timings& timings() { return process().timings; }

}  // namespace tvx
