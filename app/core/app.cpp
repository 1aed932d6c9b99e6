// The application frame: the status item and its menu, the start-up sequence,
// the refresh timer and the open and quit actions.
#include "app/core/app.hpp"

#include <sys/stat.h>

#include "app/core/status_file.hpp"

namespace tvx::app {

bool fileExists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

App::App(Platform& platform, AppPaths paths, AppTimings timings)
    : platform_(platform),
      paths_(std::move(paths)),
      timings_(timings),
      menu_(platform.newMenu()),
      stateItem_(platform.newMenuItem("…", std::nullopt, "")),
      detailItem_(platform.newMenuItem("", std::nullopt, "")) {}

void App::applicationDidFinishLaunching() {
  if (const auto executable = platform_.mainExecutable()) {
    place_ = appPlace(*executable);
    struct stat st{};
    if (::stat(executable->c_str(), &st) == 0) startedFrom_ = {st.st_dev, st.st_ino};
  }
  item_ = platform_.newStatusItem();
  setIcon("network", "Tavrix Браузер");
  menu_->setAutoenablesItems(false);
  menu_->setObserver(weak_from_this());

  add("Tavrix Браузер", std::nullopt);
  stateItem_->setEnabled(false);
  menu_->addItem(stateItem_);
  detailItem_->setEnabled(false);
  menu_->addItem(detailItem_);
  if (place_ != AppPlace::lasting)
    placeItem_ = add("⚠ Открыто из временной папки — перенесите в «Программы»", std::nullopt);
  menu_->addSeparator();
  pauseItem_ = add("Пауза", Action::togglePause, "p");
  add("Экран браузера ассистента на сервере…", Action::openScreen, "e");
  add("Открыть кабинет", Action::openCabinet);
  add("Журнал на этом Mac", Action::openLog);
  add("Папка ассистента на этом Mac", Action::openFolder);
  menu_->addSeparator();
  pairItem_ = add("Подключить…", Action::pairDialog);
  loginItem_ = add("Запускать при входе в систему", Action::toggleLogin);
  approvalItem_ = add("⚠ Запуск при входе выключен в Системных настройках — открыть…", Action::openLoginItems);
  approvalItem_->setHidden(true);
  menu_->addSeparator();
  add("Выйти — ассистент потеряет доступ к браузеру", Action::quitApp, "q");
  item_->setMenu(menu_);

  // Start at login is switched on once, by the first launch that finds no login
  // file; a user who switches it off later stays switched off.
  if (place_ == AppPlace::lasting && !fileExists(paths_.plistURL) && !platform_.boolForKey("loginAsked")) {
    installLogin();
    platform_.setBool("loginAsked", true);
  }

  std::weak_ptr<App> weak = weak_from_this();
  if (fileExists(paths_.cfgURL)) {
    startAgent();
  } else {
    // Opens once this method has returned and the menu shows the unpaired state.
    platform_.post([weak] {
      if (auto self = weak.lock()) self->pairDialog();
    });
  }

  timer_ = platform_.scheduleRepeating(timings_.refreshInterval, [weak] {
    if (auto self = weak.lock()) self->refresh();
  });
  refresh();
}

void App::perform(Action action) {
  switch (action) {
    case Action::togglePause: togglePause(); break;
    case Action::openScreen: openScreen(); break;
    case Action::openCabinet: openCabinet(); break;
    case Action::openLog: openLog(); break;
    case Action::openFolder: openFolder(); break;
    case Action::pairDialog: pairDialog(); break;
    case Action::toggleLogin: toggleLogin(); break;
    case Action::openLoginItems: openLoginItems(); break;
    case Action::quitApp: quitApp(); break;
  }
}

std::shared_ptr<MenuItem> App::add(const std::string& title, std::optional<Action> action,
                                   const std::string& key) {
  auto item = platform_.newMenuItem(title, action, key);
  item->setTarget(weak_from_this());
  if (!action) item->setEnabled(false);
  menu_->addItem(item);
  return item;
}

void App::info(const std::string& title, const std::string& text) {
  alert(AlertSpec{.messageText = title, .informativeText = text, .buttons = {}, .textField = {}, .cancelButton = {}});
}

AlertResponse App::alert(const AlertSpec& spec) {
  const ModalScope modal(*this);
  return platform_.runAlert(spec);
}

void App::openCabinet() { platform_.openURL(paths_.cabinet); }

void App::openScreen() { platform_.openURL(paths_.screenURL); }

void App::openLog() { platform_.openFile(paths_.logURL); }

void App::openFolder() {
  std::filesystem::path folder = statusFields(readStatus()).folder;
  if (folder.empty()) folder = paths_.assistantDir;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec) && std::filesystem::create_directories(folder, ec))
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  platform_.showFolder(folder);
}

void App::quitApp() {
  stopAgent();
  platform_.terminate();
}

}  // namespace tvx::app
