// Start at login: the application's own launchd property list in the user's
// LaunchAgents folder, written and deleted from the menu; from a temporary
// place, an explanation instead.
#include "app/core/app.hpp"

namespace tvx::app {

void App::installLogin() {
  const std::optional<std::filesystem::path> executable = platform_.mainExecutable();
  if (!executable) return;
  const PlistDict dict = {
      {"Label", std::string(bundleID)},
      {"ProgramArguments", std::vector<std::string>{executable->string()}},
      {"RunAtLoad", true},
      {"ProcessType", std::string("Interactive")},
      {"LimitLoadToSessionType", std::string("Aqua")},
  };
  std::error_code ec;
  std::filesystem::create_directories(paths_.plistURL.parent_path(), ec);
  // A failure leaves the file as it was; the check mark shows that.
  (void)platform_.writePropertyList(paths_.plistURL, dict);
}

void App::toggleLogin() {
  if (place_ != AppPlace::lasting) {
    // The login item would point at a path that is gone after this run.
    explainPlace();
  } else if (fileExists(paths_.plistURL)) {
    std::error_code ec;
    std::filesystem::remove(paths_.plistURL, ec);
  } else {
    installLogin();
  }
  refresh();
}

void App::explainPlace() {
  const AlertResponse answer = alert(AlertSpec{
      .messageText = "Перенесите Tavrix Браузер в «Программы»",
      .informativeText =
          "macOS открыла приложение из временной папки: так бывает, когда его открывают прямо из «Загрузок» "
          "или с образа диска. Отсюда оно не сможет запускаться при входе в систему и обновляться.\n\n"
          "Закройте приложение, перетащите «Tavrix Browser» в папку «Программы» в Finder и откройте его оттуда.",
      .buttons = {"Открыть «Программы»", "OK"},
      .textField = {},
      .cancelButton = 1,
  });
  if (answer.button == 0) platform_.openFile("/Applications");
}

}  // namespace tvx::app
