// The agent's per-user launchd job (Library/LaunchAgents/ai.tavrix.browser.plist):
// its property list, loading and unloading it with launchctl, and the flow run
// when the agent is opened without a command.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace tvx {

struct AgentProcess;
struct Settings;

inline constexpr std::string_view jobLabel = "ai.tavrix.browser";

std::filesystem::path plistPath(const Settings& settings);

// The property list text for the agent at exePath logging to logPath.
std::string plistText(const std::string& exePath, const std::string& logPath);

// The agent's own executable: the start path made absolute against the start
// folder, links resolved. An error when it cannot be determined.
Result<std::string> ownExecutablePath(const Settings& settings);

// Writes the property list and (re)loads the job: bootout, then bootstrap.
// A program or log path with control characters (which the XML cannot hold),
// or a program in a temporary place (common/sys/app_place.hpp), is an error,
// and nothing is written.
Result<> installAgent(const Settings& settings);

// Deletes the property list and starts a bootout without waiting for it.
void uninstallAgent(const Settings& settings);

// What the agent does when opened without a recognised command.
void appOpen(const AgentProcess& process);

}  // namespace tvx
