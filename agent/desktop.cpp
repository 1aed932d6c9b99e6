#include "agent/desktop.hpp"

#include "common/endpoints.hpp"
#include "agent/log.hpp"
#include "agent/settings.hpp"
#include "common/sys/spawn.hpp"
#include "common/text/text.hpp"

namespace tvx {

Completed osa(const Switches& switches, const std::string& script) {
  if (switches.noDialog) return {"", fail("no dialogs")};
  Completed run = runCapturing({"osascript", "-e", script});
  return {trimSpace(run.output), std::move(run.status)};
}

std::string q(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

void notify(const Switches& switches, const std::string& text) {
  logLine({"уведомление:", text});
  // Where no notification can be shown, the log line above is all.
  (void)osa(switches, "display notification " + q(text) + " with title " + q(dialogTitle));
}

void alert(const Switches& switches, const std::string& text) {
  // An alert that cannot be shown (no dialogs) has nothing to wait for.
  (void)osa(switches, "display dialog " + q(text) +
      " with title \"Tavrix Браузер\" buttons {\"OK\"} default button 1 with icon note");
}

std::string askCode(const Switches& switches) {
  const Completed r = osa(switches,
      "display dialog \"Введите код подключения из кабинета " + std::string(endpoints::serviceHost) +
      " (раздел «Браузер на Mac»):\" default answer \"\" with title \"Tavrix Браузер\" "
      "buttons {\"Отмена\", \"Подключить\"} default button 2");
  if (!r.status) return "";
  constexpr std::string_view marker = "text returned:";
  const auto at = r.output.find(marker);
  if (at == std::string::npos) return "";
  return trimSpace(std::string_view(r.output).substr(at + marker.size()));
}

}  // namespace tvx
