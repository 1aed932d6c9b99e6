// The agent's per-user launchd job (Library/LaunchAgents/ai.tavrix.browser.plist):
// its property list, loading and unloading it with launchctl, and the flow run
// when the agent is opened without a command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tvx {

struct AgentProcess;
struct Settings;
struct Timings;

inline constexpr std::string_view jobLabel = "ai.tavrix.browser";

std::filesystem::path plistPath(const Settings& settings);

// The property list text for the agent at exePath logging to logPath.
std::string plistText(const std::string& exePath, const std::string& logPath);

// The agent's own executable: the start path made absolute against the start
// folder, links resolved. An error when it cannot be determined.
Result<std::string> ownExecutablePath(const Settings& settings);

// The job launchd has loaded under the label, as "launchctl print" describes
// it (a text launchctl documents as no interface, so read leniently).
struct LoadedJob {
  std::string program;
  std::vector<std::string> arguments;
  bool running = true;  // "state = running", or no state given
  // An agent's job runs the agent's "run" command; the menu-bar application's
  // login item, under the same label, runs the application without arguments.
  bool runsAgent() const { return !arguments.empty() && arguments.back() == "run"; }
};
// Nullopt for a text that names neither the program nor its arguments.
std::optional<LoadedJob> parseJobDescription(std::string_view printed);

// The job loaded under the label: nullopt when there is none; an error when
// launchctl cannot tell (missing, failing otherwise) or describes a job that
// cannot be read.
Result<std::optional<LoadedJob>> loadedJob(const Timings& timings);

// The ProgramArguments of a property list's text (the agent's layout or the
// indented one Apple's tools write); nullopt when it has none that can be read.
std::optional<std::vector<std::string>> plistProgramArguments(std::string_view text);

// What installAgent says, with the code jobSwitchedOff, when the system
// refuses the label while nothing holds it: since macOS 13 the user can
// switch the job off in System Settings (Login Items, "Allow in the
// Background"), and only the user can switch it on again.
inline constexpr std::string_view switchedOffInSettings =
    "macOS не даёт Tavrix работать в фоне. Откройте Системные настройки › Основные › Объекты входа, "
    "включите Tavrix в разделе «Разрешить в фоновом режиме» и откройте Tavrix Браузер ещё раз";
inline constexpr int jobSwitchedOff = 1005;

// Writes the property list and (re)loads the job: bootout of an agent's job
// that is loaded, a wait until launchd has let go of the label (bounded by
// timings.launchdDrainLimit), then bootstrap, tried again while launchd still
// reports the label busy. A failed bootstrap's error is "exit status N: " and
// launchctl's own message, or switchedOffInSettings when launchd holds no job
// under the label and still refuses it. A program or log path with control characters
// (which the XML cannot hold), or a program in a temporary place
// (common/sys/app_place.hpp), is an error, and nothing is written. When the
// label is loaded by the menu-bar application's login item, that job and its
// file are left alone: the application starts at login and runs the agent.
Result<> installAgent(const AgentProcess& process);

// Removes the agent's launch agent: its property list (never the
// application's login item under the same name) and its job, by a bootout
// started in a session of its own and not waited for, so that it completes
// even when the caller is that job and ends at once (launchd ends a job's
// whole process group with it). A job that runs the application is left
// loaded. Never fails.
void uninstallAgent(const AgentProcess& process);

// Switches the agent off on this Mac: uninstallAgent, then whether no agent
// runs any more once the bootout is done: true when none ran or launchd ran it
// from the agent's job; false when one runs that no bootout reaches (the
// menu-bar application's agent, or one started by hand).
bool switchOffAgent(const AgentProcess& process);

// What the user is told when switchOffAgent could not stop the running agent.
inline constexpr std::string_view switchOffInMenu =
    "Tavrix Браузер работает из приложения в строке меню. Чтобы выключить его на этом Mac, откройте меню "
    "Tavrix в строке меню, снимите отметку «Запускать при входе в систему» и выберите «Выйти».";

// What the agent does when opened without a recognised command.
void appOpen(const AgentProcess& process);

}  // namespace tvx
