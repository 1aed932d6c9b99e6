#include "app/core/constants.hpp"

#include "common/bundle.hpp"
#include "common/endpoints.hpp"

namespace tvx::app {

AppPaths appPaths(const std::filesystem::path& home, const std::filesystem::path& agent) {
  AppPaths p;
  p.home = home;
  p.base = home / "Library/Application Support/Tavrix";
  p.statusURL = p.base / "status.json";
  p.cfgURL = p.base / "device.json";
  p.logURL = p.base / "agent.log";
  p.plistURL = home / ("Library/LaunchAgents/" + std::string(bundleID) + ".plist");
  p.cabinet = std::string(endpoints::webBase) + "/#mac";
  p.screenURL = std::string(endpoints::webBase) + "/screen";
  p.agentURL = agent;
  p.assistantDir = home / "Downloads/Tavrix";
  return p;
}

std::filesystem::path bundledAgent(const std::filesystem::path& bundle) {
  return bundle / agentInBundle;
}

}  // namespace tvx::app
