#include "tests/support/fake_platform.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/platform/fd_line_reader.hpp"
#include "app/platform/plist_xml.hpp"
#include "common/sys/files.hpp"

namespace tvx::app::test {

namespace {

// The status item handed to the application; the state stays with the platform.
struct StatusItemHandle final : StatusItem {
  explicit StatusItemHandle(std::shared_ptr<FakeStatusItem> i) : item(std::move(i)) {}
  StatusButton* button() override { return item->button(); }
  void setMenu(std::shared_ptr<Menu> menu) override { item->setMenu(std::move(menu)); }
  std::shared_ptr<FakeStatusItem> item;
};

struct FakeTimer final : Timer {
  explicit FakeTimer(std::shared_ptr<bool> a) : alive(std::move(a)) {}
  ~FakeTimer() override { *alive = false; }
  std::shared_ptr<bool> alive;
};

std::string describe(const ProcessSpec& spec) {
  std::string out = "launch " + spec.executable.string();
  for (const auto& a : spec.arguments) out += " " + a;
  return out;
}

}  // namespace

bool FakeMenuItem::choose() const {
  if (hidden || !enabled || !action) return false;
  auto t = target.lock();
  if (!t) return false;
  t->perform(*action);
  return true;
}

Result<> FakePipe::write(std::string_view bytes) {
  ++writes;
  if (broken) return fail("write: Broken pipe");
  written.append(bytes);
  return {};
}

void FakeProcess::terminate() {
  platform->record("SIGTERM " + std::to_string(pid));
  terminateRequested = true;
}

void FakeProcess::waitUntilExit() {
  platform->record("wait " + std::to_string(pid));
  if (running) {
    // A fake ends on the termination request; anything else would wait forever.
    if (!terminateRequested) {
      ADD_FAILURE() << "waitUntilExit on a fake process that was never asked to end";
      return;
    }
    end(0);
  }
  if (platform->waitRunsQueue) platform->runPosted();
}

void FakeProcess::says(const std::string& line) {
  const auto* pipe = std::get_if<std::shared_ptr<Pipe>>(&spec.output);
  auto fake = pipe != nullptr ? std::dynamic_pointer_cast<FakePipe>(*pipe) : nullptr;
  auto reader = fake ? fake->reader.lock() : nullptr;
  if (!reader || reader->closed) return;
  const bool idle = reader->waiting.empty();
  reader->waiting.push_back(line);
  if (idle) platform->post([weak = std::weak_ptr<FakeLineReader>(reader)] {
    if (auto r = weak.lock()) r->deliver();
  });
}

void FakeLineReader::deliver() {
  if (closed) return;
  std::deque<std::string> batch;
  batch.swap(waiting);
  for (const auto& line : batch) onLine(line);
}

void FakeProcess::end(int exitStatus) {
  endQuietly(exitStatus);
  deliverEnd();
}

void FakeProcess::endQuietly(int exitStatus) {
  running = false;
  status = exitStatus;
}

void FakeProcess::deliverEnd() {
  if (spec.onTermination) std::exchange(spec.onTermination, nullptr)();
}

void FakePlatform::record(std::string call) {
  std::lock_guard lock(mu_);
  calls.push_back(std::move(call));
}

std::vector<pid_t> FakePlatform::runningApplications(std::string_view bundleID) {
  record("runningApplications " + std::string(bundleID));
  return runningApps;
}

int FakePlatform::run(ApplicationDelegate& delegate) {
  record("run");
  launched = true;
  delegate.applicationDidFinishLaunching();
  return 0;
}

std::unique_ptr<StatusItem> FakePlatform::newStatusItem() {
  record("newStatusItem");
  statusItem_ = std::make_shared<FakeStatusItem>();
  statusItem_->hasButton = statusItemHasButton;
  return std::make_unique<StatusItemHandle>(statusItem_);
}

std::shared_ptr<Image> FakePlatform::systemSymbol(const std::string& name, const std::string& description) {
  record("symbol " + name);
  if (missingSymbols.contains(name)) return nullptr;
  return std::make_shared<FakeImage>(name, description);
}

AlertResponse FakePlatform::runAlert(const AlertSpec& alert) {
  record("alert " + alert.messageText);
  alerts.push_back(alert);
  if (duringAlert) duringAlert(alert);
  if (alertAnswers.empty()) return {};
  AlertResponse answer = alertAnswers.front();
  alertAnswers.pop_front();
  return answer;
}

void FakePlatform::openFile(const std::filesystem::path& file) {
  record("openFile " + file.string());
  openedFiles.push_back(file);
}

Result<std::shared_ptr<Pipe>> FakePlatform::newPipe() {
  if (processes_ == Processes::real) {
    auto pipe = posix::PosixPipe::create();
    if (!pipe) return std::unexpected(pipe.error());
    return std::shared_ptr<Pipe>(std::move(*pipe));
  }
  return std::shared_ptr<Pipe>(std::make_shared<FakePipe>());
}

std::shared_ptr<FileHandle> FakePlatform::openForAppending(const std::filesystem::path& file) {
  record("openForAppending " + file.string());
  if (processes_ == Processes::real) return posix::PosixFile::openForAppending(file);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return nullptr;
  return std::make_shared<FakeFile>(file);
}

Result<std::shared_ptr<ChildProcess>> FakePlatform::launch(ProcessSpec spec) {
  record(describe(spec));
  ProcessSpec copy = spec;
  copy.onTermination = nullptr;
  launches.push_back(copy);
  LaunchPlan plan;
  if (!plans.empty()) {
    plan = std::move(plans.front());
    plans.pop_front();
  }
  if (plan.failure) return fail(*plan.failure);
  if (processes_ == Processes::real) {
    auto process = launcher_.launch(std::move(spec));
    if (process) realProcesses.push_back(*process);
    return process;
  }
  if (plan.effect) plan.effect(spec);
  if (const auto* pipe = std::get_if<std::shared_ptr<Pipe>>(&spec.output))
    if (auto fake = std::dynamic_pointer_cast<FakePipe>(*pipe)) fake->output = plan.output;
  auto process = std::make_shared<FakeProcess>();
  process->platform = this;
  process->spec = std::move(spec);
  process->pid = nextPid_++;
  processes.push_back(process);
  if (plan.exitStatus) process->end(*plan.exitStatus);
  return std::shared_ptr<ChildProcess>(process);
}

namespace {

// The application's handle on a fake pipe's reader.
struct FakeLineReaderHandle final : LineReader {
  explicit FakeLineReaderHandle(std::shared_ptr<FakeLineReader> r) : reader(std::move(r)) {}
  ~FakeLineReaderHandle() override { reader->closed = true; }
  void finish(std::chrono::milliseconds) override {
    reader->platform->record("finish lines");
    reader->deliver();
    reader->closed = true;
  }
  std::shared_ptr<FakeLineReader> reader;
};

}  // namespace

std::unique_ptr<LineReader> FakePlatform::readLines(std::shared_ptr<Pipe> pipe,
                                                    std::function<void(const std::string&)> onLine) {
  if (processes_ == Processes::real) {
    auto* posixPipe = dynamic_cast<posix::PosixPipe*>(pipe.get());
    const int fd = posixPipe != nullptr ? posixPipe->readFd() : -1;
    return readLinesFrom(std::move(pipe), fd, [this](std::function<void()> work) { post(std::move(work)); },
                         std::move(onLine));
  }
  auto reader = std::make_shared<FakeLineReader>();
  reader->platform = this;
  reader->onLine = std::move(onLine);
  if (auto fake = std::dynamic_pointer_cast<FakePipe>(pipe)) fake->reader = reader;
  return std::make_unique<FakeLineReaderHandle>(std::move(reader));
}

void FakePlatform::showNotification(const std::string& title, const std::string& text,
                                    std::function<void(bool)> shown) {
  record((notificationsAllowed ? "notification " : "notification not allowed ") + text);
  if (notificationsAllowed) notifications.push_back(title + ": " + text);
  // The system's answer comes later, through the main queue.
  post([shown = std::move(shown), allowed = notificationsAllowed] { shown(allowed); });
}

void FakePlatform::post(std::function<void()> work) {
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(work));
}

void FakePlatform::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
  record("postAfter " + std::to_string(delay.count()) + "ms");
  std::lock_guard lock(mu_);
  delayed_.push_back({std::chrono::steady_clock::now() + delay, delay, std::move(work)});
}

std::unique_ptr<Timer> FakePlatform::scheduleRepeating(std::chrono::milliseconds interval,
                                                       std::function<void()> tick) {
  record("timer " + std::to_string(interval.count()) + "ms");
  auto state = std::make_shared<TimerState>(TimerState{interval, std::move(tick), true});
  timers_.push_back(state);
  auto alive = std::shared_ptr<bool>(state, &state->alive);
  return std::make_unique<FakeTimer>(std::move(alive));
}

bool FakePlatform::boolForKey(const std::string& key) {
  const auto it = defaults.find(key);
  return it != defaults.end() && it->second;
}

void FakePlatform::setBool(const std::string& key, bool value) {
  record("setBool " + key + (value ? " true" : " false"));
  defaults[key] = value;
}

bool FakePlatform::writePropertyList(const std::filesystem::path& file, const PlistDict& dict) {
  record("writePropertyList " + file.string());
  plistsWritten.push_back(dict);
  return replaceFile(file, plistXml(dict), 0644).has_value();
}

std::optional<LoginItemStatus> FakePlatform::loginItemStatus(const std::filesystem::path& plist) {
  loginStatusAsked.push_back(plist);
  return loginStatus;
}

int FakePlatform::runPosted() {
  int ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mu_);
      if (posted_.empty()) return ran;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    work();
    ++ran;
  }
}

int FakePlatform::fireDelayed() {
  std::vector<Delayed> due;
  {
    std::lock_guard lock(mu_);
    due.swap(delayed_);
  }
  for (auto& d : due) d.work();
  return static_cast<int>(due.size());
}

int FakePlatform::fireTimers() {
  int fired = 0;
  const auto live = timers_;
  for (const auto& t : live) {
    if (!t->alive) continue;
    t->tick();
    ++fired;
  }
  return fired;
}

bool FakePlatform::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    runPosted();
    std::vector<Delayed> due;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->due <= now) {
          due.push_back(std::move(*it));
          it = delayed_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& d : due) d.work();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::chrono::milliseconds> FakePlatform::pendingDelays() const {
  std::lock_guard lock(mu_);
  std::vector<std::chrono::milliseconds> out;
  for (const auto& d : delayed_) out.push_back(d.delay);
  return out;
}

FakeStatusItem& FakePlatform::statusItem() {
  if (!statusItem_) throw std::logic_error("no status item was made");
  return *statusItem_;
}

FakeMenu& FakePlatform::menu() {
  if (!statusItem().menu) throw std::logic_error("the status item has no menu");
  return *statusItem().menu;
}

FakeMenuItem* FakePlatform::item(Action action) {
  for (const auto& e : menu().entries)
    if (e && e->action == action) return e.get();
  return nullptr;
}

std::string FakePlatform::stateLine() { return menu().entries.at(1)->title; }
std::string FakePlatform::detailLine() { return menu().entries.at(2)->title; }

}  // namespace tvx::app::test
