// The request headers of every relay connection: the device's bearer token and
// the agent's version with the build's processor architecture.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/device.hpp"
#include "agent/settings.hpp"

namespace tvx::relay {

// The architecture name the service knows builds by ("amd64" for x86-64).
constexpr std::string_view archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

#if defined(__APPLE__)
// Each slice of the universal Mac build (arm64, x86_64) names itself to the service.
static_assert(archName() != "unknown", "a Mac architecture the service knows no builds for");
#endif

inline std::vector<std::pair<std::string, std::string>> hdr(const Config& record) {
  return {{"Authorization", "Bearer " + record.Token},
          {"X-Agent-Version", std::string(agentVersion) + "/" + std::string(archName())}};
}

}  // namespace tvx::relay
