#include "agent/process.hpp"

namespace tvx {

AgentProcess AgentProcess::fromEnvironment(std::string_view argv0) {
  return AgentProcess(settingsFromEnvironment(argv0), Switches::fromEnvironment());
}

}  // namespace tvx
