// The platform on systems without AppKit: a terminal stand-in. It prints the
// status item and the whole menu whenever they change, takes menu choices by
// number or key equivalent from its input, shows alerts as prompts, prints
// notifications, opens URLs with xdg-open when present, keeps user defaults in
// the user's config folder and finds another running instance through a lock
// file there.
#pragma once

#include <iosfwd>
#include <string>

#include "app/platform/platform.hpp"
#include "app/tty/event_loop.hpp"
#include "app/tty/posix_process.hpp"
#include "app/tty/user_files.hpp"

namespace tvx::app::tty {

class TextStatusItem;

class TtyPlatform final : public Platform {
 public:
  // home: the user's home folder (for the config folder); out: where the display
  // and prompts go; inputFd: where menu choices and answers come from.
  // notificationsAllowed false plays a Mac where the system shows none of this
  // application's notifications (the user refused them, say).
  TtyPlatform(const std::filesystem::path& home, std::ostream& out, int inputFd, bool notificationsAllowed = true);
  ~TtyPlatform() override;

  std::vector<pid_t> runningApplications(std::string_view bundleID) override;
  void setAccessoryActivationPolicy() override {}
  int run(ApplicationDelegate& delegate) override;
  void terminate() override;
  void activateIgnoringOtherApps() override {}
  std::optional<std::filesystem::path> mainExecutable() override;

  std::unique_ptr<StatusItem> newStatusItem() override;
  std::shared_ptr<Menu> newMenu() override;
  std::shared_ptr<MenuItem> newMenuItem(const std::string& title, std::optional<Action> action,
                                        const std::string& keyEquivalent) override;
  std::shared_ptr<Image> systemSymbol(const std::string& name, const std::string& description) override;

  AlertResponse runAlert(const AlertSpec& alert) override;

  void openURL(const std::string& url) override;
  void openFile(const std::filesystem::path& file) override;
  void showFolder(const std::filesystem::path& folder) override;

  Result<std::shared_ptr<Pipe>> newPipe() override;
  std::shared_ptr<FileHandle> openForAppending(const std::filesystem::path& file) override;
  Result<std::shared_ptr<ChildProcess>> launch(ProcessSpec spec) override;
  std::unique_ptr<LineReader> readLines(std::shared_ptr<Pipe> pipe,
                                        std::function<void(const std::string&)> onLine) override;
  // Prints "уведомление: <title>: <text>" with control characters escaped;
  // where notifications are not allowed, prints nothing and says so.
  void showNotification(const std::string& title, const std::string& text,
                        std::function<void(bool)> shown) override;
  // Runs the program at the path it was started from again (same arguments,
  // same standard streams) once this process has ended, which it does as
  // soon as the event loop returns. In an interactive terminal the new copy
  // runs outside the shell's job control (the shell took the terminal back
  // when this one ended); tests and pipes are its use.
  bool relaunch() override;

  void post(std::function<void()> work) override { loop_.post(std::move(work)); }
  void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
    loop_.postAfter(delay, std::move(work));
  }
  std::unique_ptr<Timer> scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override;

  bool boolForKey(const std::string& key) override { return defaults_.boolForKey(key); }
  void setBool(const std::string& key, bool value) override { defaults_.setBool(key, value); }

  bool writePropertyList(const std::filesystem::path& file, const PlistDict& dict) override;
  // No System Settings here: the file alone decides, as on macOS 12.
  std::optional<LoginItemStatus> loginItemStatus(const std::filesystem::path&) override { return std::nullopt; }
  void openLoginItemsSettings() override;  // says so

 private:
  void show();  // prints the status item and menu when they differ from the last print
  void onLine(const std::optional<std::string>& line);
  void open(const std::string& what);

  std::optional<std::filesystem::path> executable_;  // as started
  std::filesystem::path config_;
  std::ostream& out_;
  int inputFd_;
  bool notificationsAllowed_;
  EventLoop loop_;
  posix::Launcher launcher_;  // after loop_: its callbacks post into the loop
  UserDefaults defaults_;
  InstanceLock lock_;
  TextStatusItem* statusItem_ = nullptr;  // owned by the application; set while it shows
  std::string shown_;
};

}  // namespace tvx::app::tty
