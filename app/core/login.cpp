// Start at login: the application's own launchd property list in the user's
// LaunchAgents folder, written and deleted from the menu, and read as System
// Settings see it; from a temporary place, an explanation instead.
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

App::LoginState App::loginState() {
  if (!fileExists(paths_.plistURL)) return {};
  // Since macOS 13 the user can switch the item off in System Settings while
  // the file stays; launchd then starts nothing. A file the system has not
  // looked at yet (not registered, not found) is taken up at the next login.
  const auto status = platform_.loginItemStatus(paths_.plistURL);
  if (status == LoginItemStatus::requiresApproval) return {.on = false, .needsApproval = true};
  return {.on = true, .needsApproval = false};
}

void App::openLoginItems() { platform_.openLoginItemsSettings(); }

void App::toggleLogin() {
  if (place_ != AppPlace::lasting) {
    // The login item would point at a path that is gone after this run.
    explainPlace();
  } else if (loginState().needsApproval) {
    // Off in System Settings: only the user can switch it on, there.
    openLoginItems();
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
