// Start at login: the application's own launchd property list in the user's
// LaunchAgents folder, written and deleted from the menu.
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
  if (fileExists(paths_.plistURL)) {
    std::error_code ec;
    std::filesystem::remove(paths_.plistURL, ec);
  } else {
    installLogin();
  }
  refresh();
}

}  // namespace tvx::app
