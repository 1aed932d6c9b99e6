// After an installed update: ending the agent so that the new version takes
// over, through the menu-bar application (quit and reopen) or through launchd.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace tvx {

struct AgentProcess;
struct Timings;

// The /bin/sh script that quits the menu-bar application and opens the bundle
// given to it as "$1". The bundle path is never part of the script's text.
std::string restartScript(const Timings& timings);

// Starts the script for bundle detached: a session of its own, every stream on
// the null device, not waited for.
Result<> startRestartScript(const Timings& timings, const std::filesystem::path& bundle);

// restartAfterUpdate with a given bundle path: returns at once when
// TVX_UPDATE_NORESTART is set; otherwise starts the script when TVX_PARENT is
// set and bundle is not empty, waits for the application to end this agent
// first, and ends the process with status 1.
void restartInto(const AgentProcess& process, const std::filesystem::path& bundle);

}  // namespace tvx
