// The settings computed once at start: service base URL, home and support
// folders, device record path, the agent's own path; and the switches of the
// TVX_ variables. Both are read from the environment by the program's start
// only and live in the process object (agent/process.hpp).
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
  // The assistant's folder: the only files the browser may read or write for
  // the assistant (TVX_ASSISTANT_DIR; "Downloads/Tavrix" in the home folder).
  std::filesystem::path assistantDir;
  std::string argv0;                  // the path the process was started by
  std::filesystem::path startDir;     // working directory at start
  // The program's file as the system named it at start: later it may have
  // been moved (an update puts the old bundle aside) and the system's own
  // answer would follow it there.
  std::string executable;

  // Path of a file in the support folder.
  std::filesystem::path supportFile(std::string_view name) const;
};

// The value of an environment variable, or fallback when it is unset or empty.
std::string env(const char* name, std::string_view fallback = {});

// Reads HOME, TVX_API, TVX_HOME and TVX_ASSISTANT_DIR from the environment.
Settings settingsFromEnvironment(std::string_view argv0);

// Path of a file in the support folder supportDir.
std::filesystem::path supportFile(const std::filesystem::path& supportDir, std::string_view name);

// The switches; a variable set to the empty string counts as unset.
struct Switches {
  bool noDialog = false;     // TVX_NODIALOG: notifications only go to the log
  bool noUpdate = false;     // TVX_NO_UPDATE: no update checks
  bool noRestart = false;    // TVX_UPDATE_NORESTART: no restart after an update
  bool underParent = false;  // TVX_PARENT: started by the menu-bar application
  std::string updateBase;    // TVX_UPDATE_BASE: another update server ("" unset)
  std::string chrome;        // TVX_CHROME: the browser's path ("" unset)
  std::string chromeArgs;    // TVX_CHROME_ARGS: the browser's extra flags
  bool timeline = false;     // TVX_TIMELINE: each session's setup steps in the log at its end

  static Switches fromEnvironment();
};

}  // namespace tvx
