#include "agent/program/runloop.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <random>

#include "agent/desktop.hpp"
#include "agent/device.hpp"
#include "agent/guard/assistant_folder.hpp"
#include "agent/launchd.hpp"
#include "agent/log.hpp"
#include "agent/process_exit.hpp"
#include "agent/program/parent.hpp"
#include "agent/relay/browser_close.hpp"
#include "agent/relay/control.hpp"
#include "agent/relay/link.hpp"
#include "agent/relay/network_watch.hpp"
#include "agent/status.hpp"
#include "agent/update/update.hpp"
#include "common/sys/files.hpp"

namespace tvx {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

RetryDelay::RetryDelay(const Timings& timings) : timings_(timings), current_(timings.retryFirst) {}

milliseconds RetryDelay::next(std::chrono::steady_clock::duration attempt) {
  if (attempt > timings_.retryReset) current_ = timings_.retryFirst;
  const milliseconds wait = current_;
  if (current_ < timings_.retryGrowBelow) current_ *= 2;
  return wait;
}

void RetryDelay::restart() { current_ = timings_.retryFirst; }

milliseconds retryJitter(const Timings& timings) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> pick(0, timings.retryJitter.count());
  return milliseconds(pick(random));
}

namespace {

[[noreturn]] void unpairedExit(AgentProcess& process) {
  process.setStatus({"state", "unpaired"});
  std::error_code ignored;
  fs::remove(process.settings.cfgPath, ignored);
  // The browser's DevTools port closes with the pairing: no program of the
  // user's drives the assistant's profile afterwards. Before the launch
  // agent goes, whose bootout may end this process.
  relay::closeBrowser(process);
  notify(process.switches, "Mac отключён от Tavrix в кабинете. Чтобы подключить снова — получите новый код.");
  uninstallAgent(process);
  exitProcess(0);
}

}  // namespace

// glibc raises its mmap threshold after a large block is freed, so the buffer
// of one big tunnelled message would stay in the heap for good. A fixed
// threshold gives large message buffers straight back to the system.
void keepLargeBuffersOutOfTheHeap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void runAgent(AgentProcess& process) {
  keepLargeBuffersOutOfTheHeap();
  const Settings& settings = process.settings;
  makePrivateFolder(settings.supportDir);
  if (lockInstance(settings.supportDir) == InstanceLock::heldElsewhere) {
    logLine({"уже запущено"});
    exitProcess(0);
  }
  trimLog(settings.supportFile("agent.log"));
  watchLogSize(settings.supportFile("agent.log"));

  auto record = loadCfg(settings);
  if (!record) {
    logLine({"нет подключения:", record.error().text});
    process.setStatus({"state", "unpaired"});
    exitProcess(0);
  }
  // The assistant's folder is there before anything asks for it; status.json
  // names it for the menu-bar application.
  if (auto folder = guard::AssistantFolder(settings.assistantDir).prepare(); !folder)
    logLine({"папка ассистента:", folder.error().text});
  process.setStatus({"state", "connecting", "device", record->Name, "folder", settings.assistantDir.string()});
  // Both live until the process ends: this function never returns, and its
  // exits skip every destructor.
  relay::Link link(process);
  UpdateThrottle throttle(process);
  if (process.switches.underParent) startParentReader(link);
  // A network change or a wake checks the connection at once instead of
  // leaving it to the idle limit and the waits (relay/recheck).
  const auto watch = relay::NetworkWatch::start(link.recheck);
  if (!watch) logLine({"изменения сети не отслеживаются:", watch.error().text});

  RetryDelay delay(process.timings);
  // Set once an installed update waits for the open sessions to restart: the
  // old version serves on and installs nothing more.
  bool restartDue = false;
  for (;;) {
    if (!restartDue && maybeUpdate(process, throttle, false).value_or(false))
      restartDue = restartAfterUpdate(process);
    const auto started = std::chrono::steady_clock::now();
    const relay::ControlEnd end = relay::control(link, *record);
    if (end.unpaired) unpairedExit(process);
    const std::string text = end.error ? end.error->text : "соединение закрыто";
    logLine({"нет связи:", text});
    process.setStatus({"state", "offline", "error", text});
    const milliseconds wait = delay.next(std::chrono::steady_clock::now() - started);
    if (link.recheck.wait(wait + retryJitter(process.timings))) {
      logLine({"сеть изменилась: подключаюсь снова"});
      delay.restart();
    }
  }
}

}  // namespace tvx
