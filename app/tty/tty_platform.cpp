/*
 * Plays the application's platform on a terminal: text goes to one output stream, while typed
 * lines, timers and posted work are served by loop_ on the main thread. run() starts the input
 * reader, calls the delegate and then stays in the loop, which calls show() before it sleeps and
 * onLine() for a typed line. An alert takes its lines straight from the loop and holds up other
 * work until it is answered. shown_ keeps the menu text last printed, so the menu is printed again
 * only when it changes or after shown_ has been cleared.
 */
#include "app/tty/tty_platform.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <ostream>

#include "app/platform/fd_line_reader.hpp"
#include "app/platform/plist_xml.hpp"
#include "app/platform/relauncher.hpp"
#include "app/tty/menu_view.hpp"
#include "app/tty/user_files.hpp"
#include "common/sys/spawn.hpp"
#include "common/text/text.hpp"

namespace tvx::app::tty {
namespace fs = std::filesystem;

namespace {

class LoopTimer final : public Timer {
 public:
  LoopTimer(EventLoop& loop, std::uint64_t id) : loop_(loop), id_(id) {}
  // Destroying the handle is what stops the ticks, so the owner must keep it for as long as it
  // wants them. The loop is held by reference and has to outlive the handle.
  ~LoopTimer() override { loop_.cancelTimer(id_); }
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

 private:
  EventLoop& loop_;
  std::uint64_t id_;
};

// Strips spaces and tabs from both ends. A line of nothing else becomes empty, which the callers
// treat as a bare Enter.
std::string trimmedLine(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

// Each line of text behind a margin, so an alert stands apart from the menu.
// The text's lines, each escaped as the log escapes it (the agent's output
// carries a server's words) and set off by a margin.
std::string indented(const std::string& text) {
  std::string out;
  for (std::size_t start = 0; start < text.size();) {
    // Without a further newline find() gives npos, which min() cuts to the text's size. So
    // "a\n\nb" gives three rows, the middle one empty, while a newline at the very end adds no
    // row.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += "  | " + escapeControls(std::string_view(text).substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace

namespace {

// The program file this process runs, as the system names it now: after an
// update has moved the old bundle away, that is the old file's new place.
std::optional<fs::path> runningExecutable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

}  // namespace

// executable_ is read once, here, so relaunch() later uses the path this process started from even
// if an update has since moved the old file elsewhere. config_ must be declared before defaults_
// and lock_, because members are initialised in declaration order and both build their paths from
// it.
TtyPlatform::TtyPlatform(const fs::path& home, std::ostream& out, int inputFd, bool notificationsAllowed)
    : executable_(runningExecutable()),
      config_(configFolder(home, "ai.tavrix.browser")),
      out_(out),
      inputFd_(inputFd),
      notificationsAllowed_(notificationsAllowed),
      defaults_(config_ / "defaults.json"),
      lock_(config_ / "instance.lock") {}

TtyPlatform::~TtyPlatform() = default;

std::vector<pid_t> TtyPlatform::runningApplications(std::string_view) { return lock_.runningInstances(); }

int TtyPlatform::run(ApplicationDelegate& delegate) {
  out_ << "Tavrix Browser (терминал): пункт меню — номер или клавиша в скобках; конец ввода — выход.\n";
  // Started before the delegate is called, so an alert raised during launch can already receive
  // its answer.
  loop_.readInputFrom(inputFd_);
  delegate.applicationDidFinishLaunching();
  loop_.run([this] { show(); }, [this](const std::optional<std::string>& line) { onLine(line); });
  out_.flush();
  return 0;
}

void TtyPlatform::terminate() { loop_.stop(); }

std::optional<fs::path> TtyPlatform::mainExecutable() { return executable_; }

std::unique_ptr<StatusItem> TtyPlatform::newStatusItem() {
  // The caller owns the item and statusItem_ only observes it. The callback clears that pointer
  // when the item dies, so show() and onLine() never touch a destroyed item; it captures this, so
  // the item must not outlive the platform.
  auto item = std::make_unique<TextStatusItem>([this] { statusItem_ = nullptr; });
  statusItem_ = item.get();
  return item;
}

std::shared_ptr<Menu> TtyPlatform::newMenu() { return std::make_shared<TextMenu>(); }

std::shared_ptr<MenuItem> TtyPlatform::newMenuItem(const std::string& title, std::optional<Action> action,
                                                   const std::string& keyEquivalent) {
  return std::make_shared<TextMenuItem>(title, action, keyEquivalent);
}

std::shared_ptr<Image> TtyPlatform::systemSymbol(const std::string& name, const std::string&) {
  if (name.empty()) return nullptr;
  return std::make_shared<TextImage>(name);
}

void TtyPlatform::show() {
  if (statusItem_ == nullptr) return;
  std::string text = statusItem_->render();
  // render() always gives at least the brackets and a newline, so an empty shown_ never equals it
  // and clearing shown_ forces a reprint.
  if (text == shown_) return;
  shown_ = std::move(text);
  out_ << "\n" << shown_ << "> " << std::flush;
}

void TtyPlatform::onLine(const std::optional<std::string>& line) {
  if (statusItem_ == nullptr) return;
  if (!line) {
    out_ << "\nввод закончился — выхожу\n" << std::flush;
    // Quitting goes through the menu item first, so its target handles the end of input like a
    // chosen quit. The loop is stopped directly only when no such item could be chosen.
    if (!statusItem_->chooseAction(Action::quitApp)) terminate();
    return;
  }
  // An empty line opens the menu and closes it again.
  std::string choice = trimmedLine(*line);
  // Lets "Q" match the key "q". Only a single byte is lowered; longer input, a multibyte letter
  // included, is compared as typed.
  if (choice.size() == 1) choice[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(choice[0])));
  if (!statusItem_->choose(choice)) out_ << "нет такого пункта или он недоступен: " << choice << "\n> " << std::flush;
}

AlertResponse TtyPlatform::runAlert(const AlertSpec& alert) {
  // Prints any pending menu change before the alert, since the loop cannot call show() while the
  // alert waits for a line.
  show();
  out_ << "\n  == " << escapeControls(alert.messageText) << " ==\n";
  if (!alert.informativeText.empty()) out_ << indented(alert.informativeText);
  AlertResponse response;
  if (alert.textField) {
    out_ << "  " << alert.textField->placeholder << ": " << std::flush;
    auto text = loop_.waitLine();
    // At the end of input nobody can answer, so the response goes back with its button as
    // constructed; asking again would never finish.
    if (!text) return response;
    response.text = *text;
  }
  const std::vector<std::string> buttons = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
  for (;;) {
    out_ << " ";
    for (std::size_t i = 0; i < buttons.size(); ++i) out_ << " " << i + 1 << ") " << buttons[i];
    out_ << "   [Enter: " << buttons[0] << "] " << std::flush;
    auto answer = loop_.waitLine();
    if (!answer) return response;
    const std::string choice = trimmedLine(*answer);
    if (choice.empty()) {
      response.button = 0;
      break;
    }
    const bool numeric = std::all_of(choice.begin(), choice.end(), [](unsigned char c) { return std::isdigit(c); });
    // At most two digits reach stoi, so a long number cannot overflow and throw. With two buttons
    // "2" gives index 1, while "0", "3" and "100" ask again.
    if (numeric && choice.size() < 3) {
      const int n = std::stoi(choice);
      if (n >= 1 && n <= static_cast<int>(buttons.size())) {
        response.button = n - 1;
        break;
      }
    }
    out_ << "\n  нет такой кнопки: " << choice << "\n";
  }
  shown_.clear();  // the prompt scrolled the menu away: show it again
  return response;
}

void TtyPlatform::open(const std::string& what) {
  out_ << "открыть: " << what << "\n" << std::flush;
  startUnwaited({"xdg-open", what});  // absent on a bare system; then the line above is all
}

void TtyPlatform::openURL(const std::string& url) { open(url); }

void TtyPlatform::openLoginItemsSettings() {
  out_ << "открыть: Системные настройки › Основные › Объекты входа\n" << std::flush;
}

void TtyPlatform::openFile(const fs::path& file) { open(file.string()); }

void TtyPlatform::showFolder(const fs::path& folder) { open(folder.string()); }

Result<std::shared_ptr<Pipe>> TtyPlatform::newPipe() {
  auto pipe = posix::PosixPipe::create();
  if (!pipe) return std::unexpected(pipe.error());
  return std::shared_ptr<Pipe>(std::move(*pipe));
}

std::shared_ptr<FileHandle> TtyPlatform::openForAppending(const fs::path& file) {
  return posix::PosixFile::openForAppending(file);
}

Result<std::shared_ptr<ChildProcess>> TtyPlatform::launch(ProcessSpec spec) {
  return launcher_.launch(std::move(spec));
}

std::unique_ptr<LineReader> TtyPlatform::readLines(std::shared_ptr<Pipe> pipe,
                                                   std::function<void(const std::string&)> onLine) {
  auto* posixPipe = dynamic_cast<posix::PosixPipe*>(pipe.get());
  // Taken before the pipe is moved into the call below. A pipe that is not a PosixPipe gives -1.
  const int fd = posixPipe != nullptr ? posixPipe->readFd() : -1;
  // The lambda queues the reader's work on the loop, so that work runs on the main thread in turn
  // with everything else.
  return readLinesFrom(std::move(pipe), fd, [this](std::function<void()> work) { loop_.post(std::move(work)); },
                       std::move(onLine));
}

void TtyPlatform::showNotification(const std::string& title, const std::string& text,
                                   std::function<void(bool)> shown) {
  if (notificationsAllowed_) {
    out_ << "\nуведомление: " << escapeControls(title) << ": " << escapeControls(text) << "\n" << std::flush;
    shown_.clear();  // the menu scrolled away: show it again
  }
  // Posted rather than called here, so the caller has returned before it hears the result, whether
  // the notification was printed or refused.
  loop_.post([shown = std::move(shown), allowed = notificationsAllowed_] { shown(allowed); });
}

bool TtyPlatform::relaunch() {
  if (!executable_) return false;
  // The arguments this process was started with, each ended by a NUL byte;
  // the program is the executable now at this one's path.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> command;
  // Splits at the NUL bytes: "app\0--agent\0/x\0" gives three arguments. An empty argument between
  // two NULs is kept, so the new copy gets the same list.
  for (std::string arg; std::getline(in, arg, '\0');) command.push_back(arg);
  // If nothing could be read, one empty slot is added so that the assignment to command[0] has an
  // element to write to.
  if (command.empty()) command.emplace_back();
  command[0] = executable_->string();
  // As on a Mac, the new copy starts once this process has gone; it takes
  // over this one's terminal (its standard streams).
  SpawnOptions options;
  options.in = options.out = options.err = ChildStream::inherit();
  // The shell must be running before terminate() is called: it waits for this process id to
  // disappear. When it cannot be started, the application keeps running and the caller gets false.
  if (auto started = startRelauncher(::getpid(), command, options); !started) {
    out_ << "перезапуск не удался: " << escapeControls(started.error().text) << "\n" << std::flush;
    return false;
  }
  out_ << "\nперезапуск: " << escapeControls(executable_->string()) << "\n" << std::flush;
  terminate();
  return true;
}

std::unique_ptr<Timer> TtyPlatform::scheduleRepeating(std::chrono::milliseconds interval,
                                                      std::function<void()> tick) {
  return std::make_unique<LoopTimer>(loop_, loop_.addTimer(interval, std::move(tick)));
}

bool TtyPlatform::writePropertyList(const fs::path& file, const PlistDict& dict) {
  return saveFile(file, plistXml(dict));
}

}  // namespace tvx::app::tty
