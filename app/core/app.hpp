// The menu-bar application's one class: the status item and its menu, the agent
// supervisor, the status display and pause, the pairing dialog and start at login.
// Everything runs on the main thread; the platform is borrowed and outlives it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/core/constants.hpp"
#include "app/platform/platform.hpp"
#include "common/sys/app_place.hpp"

namespace tvx::app {

class App final : public ActionTarget,
                  public ApplicationDelegate,
                  public MenuObserver,
                  public std::enable_shared_from_this<App> {
 public:
  // Must be owned by a std::shared_ptr: menu targets, timers and the agent's
  // termination callback hold it weakly.
  App(Platform& platform, AppPaths paths, AppTimings timings = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shell and menu.
  void applicationDidFinishLaunching() override;
  void perform(Action action) override;
  std::shared_ptr<MenuItem> add(const std::string& title, std::optional<Action> action,
                                const std::string& key = "");
  void info(const std::string& title, const std::string& text);
  // Runs an alert modally. The main queue keeps running inside it (AppKit's
  // modal loop drains it), so work that must not happen mid-dialog checks
  // inModal() and waits for the dialog's end.
  AlertResponse alert(const AlertSpec& spec);
  bool inModal() const { return modalDepth_ > 0; }
  void openCabinet();
  void openScreen();
  void openLog();
  // The assistant's folder (status.json's "folder", else Downloads/Tavrix)
  // in a window of the file manager, made (0700) when it is not there yet.
  void openFolder();
  void quitApp();
  void menuWillOpen() override;
  void menuDidClose() override;

  // Agent supervisor.
  void startAgent();
  // The end of the agent process from the given launch (see startAgent).
  void agentEnded(std::uint64_t launch);
  // One line the agent wrote on its standard output: {"notice":"..."} is
  // shown as this application's notification; anything else is ignored.
  void agentSaid(const std::string& line);
  // A notice the system would not show (notifications not allowed): it stays
  // in the menu's detail line until the user has opened the menu, and each
  // text comes once as an alert, outside any other dialog.
  void noticeNotShown(const std::string& text);
  const std::optional<std::string>& unseenNotice() const { return unseenNotice_; }
  // Whether the application's own executable at its path is no longer the
  // file this process was started from (an update replaced the bundle).
  bool bundleReplaced() const;
  // Hands over to the application now at this one's path, once no dialog is
  // open and no agent runs; when that cannot be arranged, supervises the
  // agent now at its path instead.
  void relaunch();
  void send(std::string_view command);
  void stopAgent();
  const std::filesystem::path& agentURL() const { return paths_.agentURL; }

  // Status display and pause.
  nlohmann::json readStatus() const;  // always an object; empty on any failure
  void refresh();
  void setIcon(const std::string& symbol, const std::string& tip);
  void togglePause();

  // Pairing dialog.
  void pairDialog();

  // Start at login.
  void installLogin();
  void toggleLogin();
  // Whether the login file starts the application at the next login, and
  // whether the user has to switch it on in System Settings first.
  struct LoginState {
    bool on = false;
    bool needsApproval = false;
  };
  LoginState loginState();
  void openLoginItems();
  // Where the application runs from (common/sys/app_place.hpp): from a
  // temporary place it writes no login item and tells how to install it.
  AppPlace place() const { return place_; }
  void explainPlace();

  // State, for whoever watches the application (tests, the terminal stand-in).
  bool quitting() const { return quitting_; }
  const std::shared_ptr<ChildProcess>& agent() const { return agent_; }
  const AppPaths& paths() const { return paths_; }

 private:
  Platform& platform_;
  const AppPaths paths_;
  const AppTimings timings_;

  std::unique_ptr<StatusItem> item_;
  std::shared_ptr<ChildProcess> agent_;
  std::shared_ptr<Pipe> agentIn_;
  std::unique_ptr<LineReader> agentOut_;  // the agent's notices
  // Device and inode of the executable at launch, when it could be read.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> startedFrom_;
  std::unique_ptr<Timer> timer_;
  bool quitting_ = false;
  std::shared_ptr<Menu> menu_;
  std::shared_ptr<MenuItem> stateItem_;
  std::shared_ptr<MenuItem> detailItem_;
  std::shared_ptr<MenuItem> pauseItem_;
  std::shared_ptr<MenuItem> pairItem_;
  std::shared_ptr<MenuItem> loginItem_;
  std::shared_ptr<MenuItem> approvalItem_;  // shown while System Settings hold start at login off

  void launchFailed(const std::string& reason);
  // Hands over the agent's last notices and lets go of its pipes.
  void releaseAgent();

  // A dialog flow (an alert, or the pairing dialog with the "pair" run it
  // starts) holds one while it runs; the last to end starts a relaunch or a
  // restart that came due meanwhile.
  class ModalScope {
   public:
    explicit ModalScope(App& app) : app_(app) { ++app_.modalDepth_; }
    ~ModalScope();
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;

   private:
    App& app_;
  };
  int modalDepth_ = 0;
  bool restartDeferred_ = false;
  bool relaunchDeferred_ = false;
  void restartAgent();
  // The last dialog has ended: what waited for it goes on.
  void dialogsEnded();

  // Notices that the system did not show (see noticeNotShown).
  std::optional<std::string> unseenNotice_;
  bool unseenNoticeOnScreen_ = false;  // the menu is open with it
  std::set<std::string> alertedNotices_;
  std::deque<std::string> noticeAlerts_;  // waiting for the dialogs to end
  void alertNextNotice();

  AppPlace place_ = AppPlace::lasting;
  std::shared_ptr<MenuItem> placeItem_;

  // Why the last start of the agent failed; shown in the menu while no agent
  // runs, until a start succeeds.
  std::optional<std::string> launchError_;

  // Launches are numbered so that the end of an agent that is no longer the
  // supervised one (stopped on purpose, or replaced) is told apart.
  std::uint64_t launches_ = 0;
  std::uint64_t agentLaunch_ = 0;
};

// True when something exists at the path (a file, a folder, a link's target).
bool fileExists(const std::filesystem::path& path);

}  // namespace tvx::app
