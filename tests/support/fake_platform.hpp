// A recording platform for the menu-bar application's tests: it keeps every
// status-item, menu and alert state where a test can read it, answers alerts as
// scripted, and lets the test run the main queue, fire timers and delayed work,
// and end child processes. With Processes::real it starts real children instead.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/platform/platform.hpp"
#include "app/tty/posix_process.hpp"

namespace tvx::app::test {

struct FakeMenuItem final : MenuItem {
  FakeMenuItem(std::string t, std::optional<Action> a, std::string k)
      : title(std::move(t)), action(a), key(std::move(k)) {}
  void setTitle(const std::string& t) override { title = t; }
  void setEnabled(bool e) override { enabled = e; }
  void setChecked(bool c) override { checked = c; }
  void setHidden(bool h) override { hidden = h; }
  void setTarget(std::weak_ptr<ActionTarget> t) override { target = std::move(t); }
  // What choosing it in the open menu does: false when it cannot be chosen.
  bool choose() const;

  std::string title;
  std::optional<Action> action;
  std::string key;
  bool enabled = true;
  bool checked = false;
  bool hidden = false;
  std::weak_ptr<ActionTarget> target;
};

struct FakeMenu final : Menu {
  void setAutoenablesItems(bool on) override { autoenables = on; }
  void setObserver(std::weak_ptr<MenuObserver> o) override { observer = std::move(o); }
  // The user opens the menu, and it closes again.
  void open() const {
    if (auto o = observer.lock()) o->menuWillOpen();
  }
  void close() const {
    if (auto o = observer.lock()) o->menuDidClose();
  }
  void addItem(std::shared_ptr<MenuItem> item) override {
    entries.push_back(std::dynamic_pointer_cast<FakeMenuItem>(item));
  }
  void addSeparator() override { entries.push_back(nullptr); }
  bool autoenables = true;
  std::weak_ptr<MenuObserver> observer;
  std::vector<std::shared_ptr<FakeMenuItem>> entries;  // null: a separator
};

struct FakeImage final : Image {
  FakeImage(std::string n, std::string d) : name(std::move(n)), description(std::move(d)) {}
  void setTemplate(bool t) override { isTemplate = t; }
  std::string name;
  std::string description;
  bool isTemplate = false;
};

struct FakeStatusItem final : StatusItem, StatusButton {
  StatusButton* button() override { return hasButton ? this : nullptr; }
  void setMenu(std::shared_ptr<Menu> m) override { menu = std::dynamic_pointer_cast<FakeMenu>(m); }
  void setImage(std::shared_ptr<Image> i) override { image = std::dynamic_pointer_cast<FakeImage>(i); }
  void setTitle(const std::string& t) override { title = t; }
  void setToolTip(const std::string& t) override { toolTip = t; }
  bool hasButton = true;
  std::shared_ptr<FakeImage> image;
  std::string title;
  std::string toolTip;
  std::shared_ptr<FakeMenu> menu;
};

struct FakeLineReader;

struct FakePipe final : Pipe {
  Result<> write(std::string_view bytes) override;
  std::string readToEnd() override { return output; }
  std::string written;     // every byte written, in order
  int writes = 0;          // write requests
  bool broken = false;     // writes fail as on a pipe whose reader died
  std::string output;      // what the child wrote into it
  std::weak_ptr<FakeLineReader> reader;  // who reads it line by line, if anyone
};

struct FakeFile final : FileHandle {
  explicit FakeFile(std::filesystem::path p) : path(std::move(p)) {}
  std::filesystem::path path;
};

class FakePlatform;

struct FakeProcess final : ChildProcess {
  bool isRunning() override { return running; }
  pid_t processIdentifier() override { return pid; }
  void terminate() override;
  void waitUntilExit() override;
  int terminationStatus() override { return status; }
  // The process writes a line on its standard output: the line reader of its
  // output pipe (if any) hands it to the application through the main queue.
  void says(const std::string& line);
  // The process ends with that status; its termination callback runs now.
  void end(int exitStatus = 0);
  // The end happened but its callback is still to come (see deliverEnd).
  void endQuietly(int exitStatus = 0);
  void deliverEnd();

  FakePlatform* platform = nullptr;
  ProcessSpec spec;
  pid_t pid = 0;
  bool running = true;
  bool terminateRequested = false;
  int status = 0;
};

// How the next launch goes.
struct LaunchPlan {
  std::optional<std::string> failure;  // the launch fails with this text
  std::optional<int> exitStatus;       // the process has ended at once with this status
  std::string output;                  // what it wrote into its output pipe
  std::function<void(const ProcessSpec&)> effect;  // what it did (files it wrote, say)

  static LaunchPlan failing(std::string text) {
    LaunchPlan p;
    p.failure = std::move(text);
    return p;
  }
  static LaunchPlan exiting(int status, std::string output = "",
                            std::function<void(const ProcessSpec&)> effect = nullptr) {
    LaunchPlan p;
    p.exitStatus = status;
    p.output = std::move(output);
    p.effect = std::move(effect);
    return p;
  }
};

// Reads a fake pipe: lines a fake process says wait here until the main queue
// hands them over, or until finish().
struct FakeLineReader {
  FakePlatform* platform = nullptr;
  std::function<void(const std::string&)> onLine;
  std::deque<std::string> waiting;
  bool closed = false;
  void deliver();
};

enum class Processes { fake, real };

class FakePlatform final : public Platform {
 public:
  explicit FakePlatform(Processes processes = Processes::fake) : processes_(processes) {}

  // Platform.
  std::vector<pid_t> runningApplications(std::string_view bundleID) override;
  void setAccessoryActivationPolicy() override { record("accessory"); }
  int run(ApplicationDelegate& delegate) override;
  void terminate() override { record("terminate"); terminated = true; }
  void activateIgnoringOtherApps() override { record("activate"); }
  std::optional<std::filesystem::path> mainExecutable() override { return executable; }
  std::unique_ptr<StatusItem> newStatusItem() override;
  std::shared_ptr<Menu> newMenu() override { return std::make_shared<FakeMenu>(); }
  std::shared_ptr<MenuItem> newMenuItem(const std::string& title, std::optional<Action> action,
                                        const std::string& key) override {
    return std::make_shared<FakeMenuItem>(title, action, key);
  }
  std::shared_ptr<Image> systemSymbol(const std::string& name, const std::string& description) override;
  AlertResponse runAlert(const AlertSpec& alert) override;
  void openURL(const std::string& url) override { record("openURL " + url); openedURLs.push_back(url); }
  void openFile(const std::filesystem::path& file) override;
  void showFolder(const std::filesystem::path& folder) override {
    record("showFolder " + folder.string());
    shownFolders.push_back(folder);
  }
  Result<std::shared_ptr<Pipe>> newPipe() override;
  std::shared_ptr<FileHandle> openForAppending(const std::filesystem::path& file) override;
  Result<std::shared_ptr<ChildProcess>> launch(ProcessSpec spec) override;
  std::unique_ptr<LineReader> readLines(std::shared_ptr<Pipe> pipe,
                                        std::function<void(const std::string&)> onLine) override;
  void showNotification(const std::string& title, const std::string& text,
                        std::function<void(bool)> shown) override;
  bool relaunch() override {
    record("relaunch");
    relaunched = true;
    return relaunchEnds;
  }
  void post(std::function<void()> work) override;
  void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
  std::unique_ptr<Timer> scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override;
  bool boolForKey(const std::string& key) override;
  void setBool(const std::string& key, bool value) override;
  bool writePropertyList(const std::filesystem::path& file, const PlistDict& dict) override;
  std::optional<LoginItemStatus> loginItemStatus(const std::filesystem::path& plist) override;
  void openLoginItemsSettings() override { record("openLoginItemsSettings"); }

  // Driving the main queue.
  int runPosted();        // runs queued work (and work it queues) until none is left; how many ran
  int fireDelayed();      // runs every pending delayed piece of work, due or not
  int fireTimers();       // one tick of every live timer
  // Runs queued work, and delayed work once due, until done() holds (real processes).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));
  std::vector<std::chrono::milliseconds> pendingDelays() const;

  // The one status item made, its menu, and a menu item by title or action.
  FakeStatusItem& statusItem();
  FakeMenu& menu();
  FakeMenuItem* item(Action action);
  std::string stateLine();   // the menu's second line
  std::string detailLine();  // the third

  // Child processes launched (fake ones; real ones only as launches).
  std::vector<std::shared_ptr<FakeProcess>> processes;
  std::vector<ProcessSpec> launches;  // every launch asked for, copied without its callback
  std::vector<std::shared_ptr<ChildProcess>> realProcesses;
  std::deque<LaunchPlan> plans;
  bool waitRunsQueue = false;  // waitUntilExit turns the main queue, as AppKit's does

  // Everything else a test scripts or reads.
  std::vector<std::string> calls;  // notable calls in order
  std::deque<AlertResponse> alertAnswers;
  std::function<void(const AlertSpec&)> duringAlert;
  std::vector<AlertSpec> alerts;
  std::vector<std::string> openedURLs;
  std::vector<std::filesystem::path> openedFiles;
  std::vector<std::filesystem::path> shownFolders;
  std::vector<pid_t> runningApps;
  std::optional<std::filesystem::path> executable = "/Applications/Tavrix Browser.app/Contents/MacOS/Tavrix Browser";
  std::set<std::string> missingSymbols;
  bool statusItemHasButton = true;
  std::map<std::string, bool> defaults;
  std::vector<PlistDict> plistsWritten;
  std::optional<LoginItemStatus> loginStatus;          // what System Settings say (none: macOS 12)
  std::vector<std::filesystem::path> loginStatusAsked;  // the property lists asked about
  std::vector<std::string> notifications;  // "<title>: <text>" of each shown
  bool notificationsAllowed = true;        // false: the system shows none (and says so)
  bool relaunched = false;
  bool relaunchEnds = true;  // what relaunch() answers: this process is ending
  bool terminated = false;
  bool launched = false;  // applicationDidFinishLaunching was called by run

  void record(std::string call);

 private:
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds delay;
    std::function<void()> work;
  };
  struct TimerState {
    std::chrono::milliseconds interval;
    std::function<void()> tick;
    bool alive = true;
  };

  Processes processes_;
  mutable std::mutex mu_;  // the queue is filled from other threads too
  std::deque<std::function<void()>> posted_;
  std::vector<Delayed> delayed_;
  std::vector<std::shared_ptr<TimerState>> timers_;
  std::shared_ptr<FakeStatusItem> statusItem_;  // kept for the test after the app let go
  pid_t nextPid_ = 1000;
  posix::Launcher launcher_;  // last: its callbacks post into the queue above
};

}  // namespace tvx::app::test
