// The menu-bar application's one window onto its platform: status item, menu,
// alerts, workspace, child processes, the main queue and timers, user defaults
// and running applications. AppKit implements it on macOS (app/macos), a terminal
// stand-in elsewhere (app/tty), a recording fake in tests.
//
// Threads: every call is made on the main thread, except Platform::post, which
// any thread may call (a process's termination callback does).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace tvx::app {

// The menu actions; actionName gives the selector each is exposed under.
enum class Action {
  togglePause, openScreen, openCabinet, openLog, openFolder, pairDialog, toggleLogin, openLoginItems, quitApp
};
std::string_view actionName(Action action);
inline constexpr Action allActions[] = {Action::togglePause, Action::openScreen,    Action::openCabinet,
                                        Action::openLog,     Action::openFolder,    Action::pairDialog,
                                        Action::toggleLogin, Action::openLoginItems, Action::quitApp};

// Receives the action of a chosen menu item (the item's target).
class ActionTarget {
 public:
  virtual void perform(Action action) = 0;

 protected:
  ~ActionTarget() = default;
};

// The application object's delegate: told once when the event loop has started.
class ApplicationDelegate {
 public:
  virtual void applicationDidFinishLaunching() = 0;

 protected:
  ~ApplicationDelegate() = default;
};

// One menu entry. Shared: the menu and whoever keeps the item both hold it.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual void setChecked(bool checked) = 0;  // the check mark (on/off state)
  virtual void setHidden(bool hidden) = 0;    // a hidden item takes no room and cannot be chosen
  // The target is held weakly; an item whose target is gone does nothing.
  virtual void setTarget(std::weak_ptr<ActionTarget> target) = 0;
};

// Told when the user opens the menu and when it closes again.
class MenuObserver {
 public:
  virtual void menuWillOpen() = 0;
  virtual void menuDidClose() = 0;

 protected:
  ~MenuObserver() = default;
};

class Menu {
 public:
  virtual ~Menu() = default;
  // Off: items keep the enabled state they are given.
  virtual void setAutoenablesItems(bool on) = 0;
  // Held weakly, like an item's target.
  virtual void setObserver(std::weak_ptr<MenuObserver> observer) = 0;
  virtual void addItem(std::shared_ptr<MenuItem> item) = 0;
  virtual void addSeparator() = 0;
};

// A system symbol image.
class Image {
 public:
  virtual ~Image() = default;
  virtual void setTemplate(bool isTemplate) = 0;  // drawn in the menu bar's own colour
};

// The clickable part of the status item.
class StatusButton {
 public:
  virtual void setImage(std::shared_ptr<Image> image) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setToolTip(const std::string& tip) = 0;

 protected:
  ~StatusButton() = default;
};

// An item of variable length in the system status bar; removed when destroyed.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual StatusButton* button() = 0;  // owned by the item; null when it has none
  virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
};

struct TextFieldSpec {
  std::string placeholder;
  double width = 240;  // points
  double height = 24;
};

struct AlertSpec {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // in order, the first the default; empty: one "OK"
  std::optional<TextFieldSpec> textField;  // single-line accessory field, given the focus
  std::optional<int> cancelButton;         // index of the button that Escape chooses
};

struct AlertResponse {
  int button = -1;   // index into AlertSpec::buttons (0 = first); -1 when none ended it
  std::string text;  // the text field's content
};

// A pipe between this process and a child. Shared by the process description and
// whoever writes to or reads from it; the ends are closed when the last owner lets go.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // One write request on the write end. A broken pipe is an error, never a signal.
  virtual Result<> write(std::string_view bytes) = 0;
  // Reads the read end until every writer has closed it.
  virtual std::string readToEnd() = 0;
};

// An open file given to a child as its output.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
};

// Where a child's output goes: inherited, into a pipe, or into a file.
using ChildOutput = std::variant<std::monostate, std::shared_ptr<Pipe>, std::shared_ptr<FileHandle>>;

struct ProcessSpec {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; none: inherit
  std::shared_ptr<Pipe> standardInput;                  // none: inherit
  // A pipe given to the child is handed over: after the launch this process keeps
  // only the other end (the write end of standardInput, the read end of output).
  // Standard output, and standard error too unless errorOutput says otherwise.
  ChildOutput output;
  std::optional<ChildOutput> errorOutput;
  // Called once on a thread of the platform's choosing when the process has ended.
  std::function<void()> onTermination;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual bool isRunning() = 0;
  virtual pid_t processIdentifier() = 0;
  virtual void terminate() = 0;          // SIGTERM
  virtual void waitUntilExit() = 0;      // returns once the process has ended
  virtual int terminationStatus() = 0;   // after the end: exit status, or the signal's number
};

// Lines that a child writes into a pipe, read on a thread of the platform's
// choosing and handed to the main thread whole, in order, each once.
class LineReader {
 public:
  // Stops: lines not handed over yet are dropped.
  virtual ~LineReader() = default;
  // Main thread. Waits, up to limit, until every writer has closed the pipe,
  // then hands over every line not handed over yet before it returns (a last
  // line without a line break counts); nothing is handed over afterwards.
  virtual void finish(std::chrono::milliseconds limit) = 0;
};

// What the system says of a LaunchAgents property list as a login item
// (macOS 13 and later: System Settings › General › Login Items, "Allow in
// the Background").
enum class LoginItemStatus { enabled, requiresApproval, notRegistered, notFound };

// A repeating timer; it stops when destroyed.
class Timer {
 public:
  virtual ~Timer() = default;
};

// One property-list value: a string, a Boolean or an array of strings.
using PlistValue = std::variant<std::string, bool, std::vector<std::string>>;
using PlistDict = std::vector<std::pair<std::string, PlistValue>>;

class Platform {
 public:
  virtual ~Platform() = default;

  // Application object.
  virtual std::vector<pid_t> runningApplications(std::string_view bundleID) = 0;
  virtual void setAccessoryActivationPolicy() = 0;  // no Dock icon, no menu bar of its own
  // Runs the event loop; tells the delegate when it has started. Returns the exit status.
  virtual int run(ApplicationDelegate& delegate) = 0;
  virtual void terminate() = 0;  // ends the event loop, and with it the process
  virtual void activateIgnoringOtherApps() = 0;
  // The main bundle's executable, when it reports one.
  virtual std::optional<std::filesystem::path> mainExecutable() = 0;

  // Status bar and menus.
  virtual std::unique_ptr<StatusItem> newStatusItem() = 0;
  virtual std::shared_ptr<Menu> newMenu() = 0;
  // A disabled state or target is set by the caller; an absent action does nothing.
  virtual std::shared_ptr<MenuItem> newMenuItem(const std::string& title, std::optional<Action> action,
                                                const std::string& keyEquivalent) = 0;
  // Null when the system has no symbol of that name.
  virtual std::shared_ptr<Image> systemSymbol(const std::string& name,
                                              const std::string& accessibilityDescription) = 0;

  // Runs the alert modally and returns how it was ended.
  virtual AlertResponse runAlert(const AlertSpec& alert) = 0;

  // Workspace: opens a web URL or a file with its default handler. Failures are not reported.
  virtual void openURL(const std::string& url) = 0;
  virtual void openFile(const std::filesystem::path& file) = 0;
  // A window of the file manager on the folder itself: what lies inside is
  // never opened, and a folder named like an application is not launched.
  virtual void showFolder(const std::filesystem::path& folder) = 0;

  // Child processes.
  virtual Result<std::shared_ptr<Pipe>> newPipe() = 0;
  // Opens the file for writing at its end (append mode); null when it cannot be opened.
  virtual std::shared_ptr<FileHandle> openForAppending(const std::filesystem::path& file) = 0;
  // Error text: the system's description of why the launch failed.
  virtual Result<std::shared_ptr<ChildProcess>> launch(ProcessSpec spec) = 0;
  // Reads the read end of pipe (whose write end a child holds) line by line and
  // calls onLine on the main thread with each line, without its line break.
  // Lines longer than maxLineBytes are dropped whole.
  static constexpr std::size_t maxLineBytes = 64 * 1024;
  virtual std::unique_ptr<LineReader> readLines(std::shared_ptr<Pipe> pipe,
                                                std::function<void(const std::string& line)> onLine) = 0;

  // Shows a notification of this application's own in the system's
  // notification centre (asking the user's permission once, at first use).
  // Clicking it brings nothing up but this application. Then calls shown on
  // the main thread, once: true when the system took the notification, false
  // when it will not show it (notifications not allowed: refused by the
  // user, not decided yet, or refused by the system) or the request failed.
  virtual void showNotification(const std::string& title, const std::string& text,
                                std::function<void(bool shown)> shown) = 0;

  // Ends this process and starts the application anew from the bundle now at
  // its path, once this process has gone (an update has replaced the bundle;
  // app/platform/relauncher). True when this process is ending; false when
  // that could not be arranged (the start, or the end of this process was
  // refused), and this process goes on with nothing started.
  virtual bool relaunch() = 0;

  // Main queue: work runs later on the main thread, in order.
  virtual void post(std::function<void()> work) = 0;
  virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  virtual std::unique_ptr<Timer> scheduleRepeating(std::chrono::milliseconds interval,
                                                    std::function<void()> tick) = 0;

  // Standard user defaults; an absent key reads as false.
  virtual bool boolForKey(const std::string& key) = 0;
  virtual void setBool(const std::string& key, bool value) = 0;

  // Writes the dictionary as an XML property list, atomically. False on failure.
  virtual bool writePropertyList(const std::filesystem::path& file, const PlistDict& dict) = 0;

  // Login items: the system's state of the property list at plist, nullopt
  // where the system keeps none (before macOS 13, other systems) and the
  // file alone decides; and System Settings opened at Login Items.
  virtual std::optional<LoginItemStatus> loginItemStatus(const std::filesystem::path& plist) = 0;
  virtual void openLoginItemsSettings() = 0;
};

}  // namespace tvx::app
