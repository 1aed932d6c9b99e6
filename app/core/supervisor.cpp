// The agent supervisor: runs the agent with "run" as a child bound to this
// application by a pipe on its standard input and one on its standard output
// (the agent's notices; its log goes to agent.log through standard error),
// restarts it after it ends while the Mac is paired, writes its commands and
// stops it. When the agent ends because an update replaced the bundle, the
// application relaunches itself from the new one.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/core/app.hpp"
#include "common/sys/environment.hpp"

namespace tvx::app {
namespace fs = std::filesystem;

namespace {

// The support folder holds the device's credentials: private, as the agent makes it.
void makeSupportFolder(const fs::path& base) {
  std::error_code ec;
  if (fs::exists(base, ec)) return;
  fs::create_directories(base.parent_path(), ec);
  ::mkdir(base.c_str(), 0700);
}

void createEmptyFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

void App::startAgent() {
  if (agent_ && agent_->isRunning()) return;

  ProcessSpec spec;
  spec.executable = paths_.agentURL;
  spec.arguments = {"run"};
  // The parent marker: the agent obeys its standard input and ends with it.
  spec.environment = environmentWith({{"TVX_PARENT", "1"}});
  auto pipe = platform_.newPipe();
  if (!pipe) {
    launchFailed(pipe.error().text);
    return;
  }
  spec.standardInput = *pipe;
  auto notices = platform_.newPipe();
  if (!notices) {
    launchFailed(notices.error().text);
    return;
  }
  spec.output = *notices;

  makeSupportFolder(paths_.base);
  if (!fileExists(paths_.logURL)) createEmptyFile(paths_.logURL);
  // Append mode: when the agent empties an oversized log at its start, its output
  // goes on at the start of the file instead of behind a hole of zero bytes.
  spec.errorOutput = std::monostate{};
  if (auto log = platform_.openForAppending(paths_.logURL)) spec.errorOutput = std::move(log);

  const std::uint64_t launch = ++launches_;
  spec.onTermination = [weak = weak_from_this(), &platform = platform_, launch] {
    platform.post([weak, launch] {
      if (auto self = weak.lock()) self->agentEnded(launch);
    });
  };

  auto process = platform_.launch(std::move(spec));
  if (!process) {
    launchFailed(process.error().text);
    return;
  }
  launchError_.reset();
  agent_ = std::move(*process);
  agentIn_ = std::move(*pipe);
  agentLaunch_ = launch;
  agentOut_ = platform_.readLines(*notices, [weak = weak_from_this()](const std::string& line) {
    if (auto self = weak.lock()) self->agentSaid(line);
  });
}

void App::agentSaid(const std::string& line) {
  const auto message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object()) return;
  const auto notice = message.find("notice");
  if (notice == message.end() || !notice->is_string()) return;
  const std::string text = notice->get<std::string>();
  platform_.showNotification("Tavrix Браузер", text, [weak = weak_from_this(), text](bool shown) {
    if (auto self = weak.lock(); self && !shown) self->noticeNotShown(text);
  });
}

bool App::bundleReplaced() const {
  const auto executable = platform_.mainExecutable();
  struct stat st{};
  if (!startedFrom_ || !executable || ::stat(executable->c_str(), &st) != 0) return false;
  return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino} != *startedFrom_;
}

void App::releaseAgent() {
  // Its notices first: a line written just before the end is still shown.
  if (agentOut_) agentOut_->finish(timings_.noticeDrainLimit);
  agentOut_.reset();
  agent_.reset();
  agentIn_.reset();
}

void App::launchFailed(const std::string& reason) {
  // No retry follows; the reason stays in the menu (refresh) until a start
  // succeeds, so that a broken installation does not pass for "connecting".
  launchError_ = "Не удалось запустить туннель: " + reason;
  stateItem_->setTitle(*launchError_);
}

void App::agentEnded(std::uint64_t launch) {
  // An agent stopped on purpose, or one already replaced by a newer launch, is
  // not the supervised agent any more: its end must not clear the current one's
  // handles or schedule a second agent.
  if (!agent_ || launch != agentLaunch_) return;
  releaseAgent();
  if (quitting_) return;
  if (bundleReplaced()) {
    // The agent installed an update and ended to hand over (once its last
    // session had ended): the new bundle's application takes over, after a
    // moment for the last notices to go out.
    platform_.postAfter(timings_.relaunchDelay, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->relaunch();
    });
    return;
  }
  if (!fileExists(paths_.cfgURL)) return;
  platform_.postAfter(timings_.restartDelay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->restartAgent();
  });
}

void App::restartAgent() {
  // Inside a dialog the restart waits for its end: the pairing flow stops the
  // agent and runs "pair" itself, and an agent started under it would race it.
  if (inModal()) {
    restartDeferred_ = true;
    return;
  }
  restartDeferred_ = false;
  if (quitting_ || !fileExists(paths_.cfgURL)) return;
  startAgent();
}

void App::relaunch() {
  // Inside a dialog AppKit refuses to terminate (an alert's modal window
  // prevents it), and the old copy would stay without an agent: the relaunch
  // waits for the dialog's end, as a restart does.
  if (inModal()) {
    relaunchDeferred_ = true;
    return;
  }
  relaunchDeferred_ = false;
  // An agent started meanwhile (by the pairing flow) is the new version's and
  // may be serving a session: it is not cut. Its end relaunches.
  if (quitting_ || (agent_ && agent_->isRunning())) return;
  if (platform_.relaunch()) return;
  // This copy goes on: it supervises the agent now at its path, the new one.
  restartAgent();
}

App::ModalScope::~ModalScope() {
  if (--app_.modalDepth_ == 0) app_.dialogsEnded();
}

void App::dialogsEnded() {
  // An updated application goes first: it replaces this one.
  if (relaunchDeferred_) return relaunch();
  if (restartDeferred_) restartAgent();
  // From the main queue, not from inside the dialog's own end.
  if (!noticeAlerts_.empty())
    platform_.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->alertNextNotice();
    });
}

void App::send(std::string_view command) {
  if (!agentIn_) return;
  std::string line(command);
  line += '\n';
  // A dead agent makes this fail (SIGPIPE is ignored); the command is dropped.
  (void)agentIn_->write(line);
}

void App::stopAgent() {
  if (!agent_) return;
  quitting_ = true;
  send("quit");
  // Held here: the wait may run a queued agentEnded that clears agent_.
  const std::shared_ptr<ChildProcess> process = agent_;
  process->terminate();
  process->waitUntilExit();
  releaseAgent();
  quitting_ = false;
}

}  // namespace tvx::app
