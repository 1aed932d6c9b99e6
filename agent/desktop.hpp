// The agent's only user interface: one-line AppleScripts run by osascript for
// notifications, alerts and the pairing-code prompt. TVX_NODIALOG silences them.
#pragma once

#include <string>
#include <string_view>

#include "agent/settings.hpp"  // Switches
#include "common/error.hpp"
#include "common/sys/spawn.hpp"

namespace tvx {

inline constexpr std::string_view dialogTitle = "Tavrix Браузер";

// Runs the script; the trimmed output comes back whether or not the run failed.
// Blocks until osascript exits. Nothing runs when switches.noDialog is set.
Completed osa(const Switches& switches, const std::string& script);

// An AppleScript string literal holding text, quotes included.
std::string q(std::string_view text);

// Logs "уведомление: <text>" and shows a notification. Any thread.
void notify(const Switches& switches, const std::string& text);

// Shows a modal alert with an OK button and returns when it is closed.
void alert(const Switches& switches, const std::string& text);

// Asks for the pairing code; the trimmed answer, or "" when there is none.
std::string askCode(const Switches& switches);

}  // namespace tvx
