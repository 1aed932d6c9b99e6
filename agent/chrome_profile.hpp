// The agent's browser profile before a launch: downloads go to the
// assistant's folder, the last run counts as ended cleanly (no "Restore
// pages?" bubble for the assistant to wrestle with after a crash or a forced
// quit), and a lock left by a browser that no longer runs on this Mac is
// cleared. The browser must not be running: it rewrites its preferences when
// it ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvx {

struct AgentProcess;

// The profile's lock as the browser leaves it: "SingletonLock" in the
// profile, a link whose target is "<host name>-<process id>".
struct ProfileLock {
  std::string host;
  pid_t pid = 0;
};

// The lock's host and process; nothing when there is no lock or it says
// something else.
std::optional<ProfileLock> readProfileLock(const std::filesystem::path& profileDir);
std::optional<ProfileLock> parseProfileLock(std::string_view target);

// This machine's name as the browser writes it into its lock.
std::string thisHostName();

// Makes the assistant's folder, clears a stale lock and sets the profile's
// preferences (download folders, clean exit). Error: the profile is held by
// a live browser process or by another computer, which a launch would not get
// past (the text says what to do); a folder or preferences file that cannot
// be written is logged and the launch goes ahead.
Result<> prepareProfile(const AgentProcess& process);

// The preferences file's text with the agent's settings in it: downloads into
// folder, the last run ended cleanly, a home page of the web (the user's, or
// about:blank); everything else kept. Text that is no JSON object (the
// browser would throw it away as damaged) is replaced.
std::string preparedPreferences(std::string_view current, const std::filesystem::path& folder);

}  // namespace tvx
