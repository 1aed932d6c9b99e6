#include "agent/timeline.hpp"

#include <cstdio>

namespace tvx {

const char* Timeline::name(Step s) {
  static constexpr const char* names[stepCount] = {
      "openRead",   "admitted", "gateEntered", "portFile", "ownership", "probe",      "browserReady", "browserTcp",
      "browserOpen", "relayTcp", "relayTls",    "relayOpen", "tunnelOpen", "counted", "toBrowser", "toRelay"};
  return names[s];
}

std::string Timeline::text() const {
  std::string out;
  if (!marked(openRead)) return out;
  for (int i = openRead + 1; i < stepCount; ++i) {
    const auto s = static_cast<Step>(i);
    if (!marked(s)) continue;
    const double ms = std::chrono::duration<double, std::milli>(at_[s] - at_[openRead]).count();
    char item[48];
    std::snprintf(item, sizeof item, "%s%s=%.3f", out.empty() ? "" : " ", name(s), ms);
    out += item;
  }
  return out;
}

}  // namespace tvx
