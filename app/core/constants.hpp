// The application's process-wide constants: its bundle identifier, the support
// folder it shares with the agent, the files it looks at, the web pages it opens
// and the agent inside its bundle.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tvx::app {

inline constexpr std::string_view bundleID = "ai.tavrix.browser";

struct AppPaths {
  std::filesystem::path home;       // the user's home folder
  std::filesystem::path base;       // Library/Application Support/Tavrix in it
  std::filesystem::path statusURL;  // status.json, written by the agent
  std::filesystem::path cfgURL;     // device.json; only its existence is tested
  std::filesystem::path logURL;     // agent.log, the agent's output
  std::filesystem::path plistURL;   // Library/LaunchAgents/ai.tavrix.browser.plist
  std::string cabinet;              // the account page
  std::string screenURL;            // the page showing the assistant's browser
  std::filesystem::path agentURL;   // the agent executable the application runs
  // Downloads/Tavrix: the assistant's folder while status.json names no other.
  std::filesystem::path assistantDir;
};

// Computes the constants in order from the home folder; agent is the agent's path.
AppPaths appPaths(const std::filesystem::path& home, const std::filesystem::path& agent);

// The agent's place inside an application bundle folder.
std::filesystem::path bundledAgent(const std::filesystem::path& bundle);

// The application's delays. Tests shorten them.
struct AppTimings {
  std::chrono::milliseconds refreshInterval = std::chrono::seconds(2);  // status display
  std::chrono::milliseconds restartDelay = std::chrono::seconds(5);     // after the agent ended
  // The agent's last notices: how long its output may take to end after the
  // agent did, and how long they have to reach the notification centre before
  // an updated application relaunches.
  std::chrono::milliseconds noticeDrainLimit = std::chrono::seconds(1);
  std::chrono::milliseconds relaunchDelay = std::chrono::seconds(1);
};

}  // namespace tvx::app
