// The agent's only user interface: one-line AppleScripts run by osascript for
// notifications, alerts and the pairing-code prompt; under the menu-bar
// application, notifications go to the application instead, which shows them
// as its own. TVX_NODIALOG silences them all.
#pragma once

#include <optional>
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

// Logs "уведомление: <text>" and shows a notification: through the menu-bar
// application when it started this agent (switches.underParent) and reads the
// agent's standard output, otherwise through osascript. Any thread.
void notify(const Switches& switches, const std::string& text);

// Hands a notice to the menu-bar application: one line of JSON,
// {"notice":"<text>"}, on standard output, which the application reads through
// a pipe. False, with nothing written, when standard output is not a pipe (an
// older application gives the agent its log file), and false when the line
// cannot be written within a few seconds (nobody reads). Any thread; lines
// never mix.
bool noticeToApplication(std::string_view text);

// osascript's text for a dialog's result: the button that ended it and, for a
// dialog with a text field, what the field held. Fields are found by name, in
// either order; nullopt for a text that names no button.
struct DialogReply {
  std::string button;
  std::optional<std::string> text;
};
std::optional<DialogReply> parseDialogReply(std::string_view output);

// Shows a modal alert with an OK button and returns when it is closed.
void alert(const Switches& switches, const std::string& text);

// Asks for the pairing code; the trimmed answer, or "" when there is none:
// the user cancelled («Отмена» or Escape), left the field empty, or no dialog
// could be shown.
std::string askCode(const Switches& switches);

}  // namespace tvx
