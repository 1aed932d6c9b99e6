// Process-wide settings computed once at start: service base URL, home and
// support folders, device record path, the agent's version and own path; and
// the switches of the TVX_ variables, which every part of the agent reads here
// (when it needs them, so a test may set one in its scope).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/bundle.hpp"  // agentVersion

namespace tvx {

struct Settings {
  std::string apiBase;                // web base URL of the service (TVX_API)
  std::filesystem::path home;         // empty when the platform cannot tell
  std::filesystem::path supportDir;   // every agent file lives here (TVX_HOME)
  std::filesystem::path cfgPath;      // device.json
  std::filesystem::path profileDir;   // the browser profile "Chrome"
  std::string argv0;                  // the path the process was started by
  std::filesystem::path startDir;     // working directory at start
};

// The value of an environment variable, or fallback when it is unset or empty.
std::string env(const char* name, std::string_view fallback = {});

// Reads HOME, TVX_API and TVX_HOME from the environment.
Settings settingsFromEnvironment(std::string_view argv0);

// The settings in force. Set once by the program's start (or a test) with
// useSettings before other threads exist; read freely afterwards.
const Settings& settings();
void useSettings(Settings s);

// Path of a file in the support folder.
std::filesystem::path supportFile(std::string_view name);

// The switches, each read from its variable when called.
struct Switches {
  static bool noDialog();          // TVX_NODIALOG: notifications only go to the log
  static bool noUpdate();          // TVX_NO_UPDATE: no update checks
  static bool noRestart();         // TVX_UPDATE_NORESTART: no restart after an update
  static bool underParent();       // TVX_PARENT: started by the menu-bar application
  static std::string updateBase(); // TVX_UPDATE_BASE: another update server ("" unset)
  static std::string chrome();     // TVX_CHROME: the browser's path ("" unset)
  static std::string chromeArgs(); // TVX_CHROME_ARGS: the browser's extra flags
};

}  // namespace tvx
