// The pairing dialog: asks for the code, runs the agent's "pair" command with it,
// reports the outcome and restarts the supervised agent on the new device record.
#include "common/endpoints.hpp"
#include "app/core/app.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"

namespace tvx::app {

void App::pairDialog() {
  // The whole flow, "pair" run included, is one dialog for the supervisor.
  const ModalScope modal(*this);
  // No Dock icon: without this the alert may open behind other windows.
  platform_.activateIgnoringOtherApps();
  const AlertResponse answer = alert(AlertSpec{
      .messageText = "Подключить Mac к ассистенту Tavrix",
      .informativeText = "В кабинете " + std::string(endpoints::serviceHost) +
                         " откройте «Браузер на Mac» → «Получить команду установки». Введите код из 8 "
                         "символов.",
      .buttons = {"Подключить", "Отмена", "Открыть кабинет"},
      .textField = TextFieldSpec{.placeholder = "Код, например ABCD2345", .width = 240, .height = 24},
      .cancelButton = 1,
  });
  if (answer.button == 2) {
    platform_.openURL(paths_.cabinet);
    return;
  }
  if (answer.button != 0) return;
  const std::string code = trimSpace(answer.text);
  if (code.empty()) return;

  stopAgent();
  auto output = platform_.newPipe();
  if (!output) {
    info("Ошибка", output.error().text);
    return;
  }
  ProcessSpec spec;
  spec.executable = paths_.agentURL;
  spec.arguments = {"pair", code, "--no-launchd"};
  spec.output = *output;
  auto process = platform_.launch(std::move(spec));
  if (!process) {
    info("Ошибка", process.error().text);
    return;
  }
  // Read while the agent runs, then take its status: a reply longer than the
  // pipe's buffer (the service's error text is passed on whole) would otherwise
  // leave the agent blocked in its write and this wait without an end.
  const std::string bytes = (*output)->readToEnd();
  (*process)->waitUntilExit();
  if ((*process)->terminationStatus() != 0) {
    info("Не получилось подключить", isValidUtf8(bytes) ? bytes : std::string());
  } else {
    info("Готово!",
         "Mac подключён. Когда ассистенту понадобится браузер, откроется отдельное окно Chrome — в нём "
         "всё видно. Войдите в этом окне в нужные сайты (почта, Etsy, соцсети).");
  }
  startAgent();
  refresh();
}

}  // namespace tvx::app
