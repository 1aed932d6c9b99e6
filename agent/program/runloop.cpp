#include "agent/program/runloop.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "agent/desktop.hpp"
#include "agent/device.hpp"
#include "agent/launchd.hpp"
#include "agent/log.hpp"
#include "agent/process_exit.hpp"
#include "agent/program/parent.hpp"
#include "agent/relay/control.hpp"
#include "agent/settings.hpp"
#include "agent/status.hpp"
#include "common/sys/files.hpp"
#include "agent/timings.hpp"
#include "agent/update/update.hpp"

namespace tvx {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

RetryDelay::RetryDelay() : current_(timings().retryFirst) {}

milliseconds RetryDelay::next(std::chrono::steady_clock::duration attempt) {
  if (attempt > timings().retryReset) current_ = timings().retryFirst;
  const milliseconds wait = current_;
  if (current_ < timings().retryGrowBelow) current_ *= 2;
  return wait;
}

milliseconds retryJitter() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> pick(0, timings().retryJitter.count());
  return milliseconds(pick(random));
}

namespace {

[[noreturn]] void unpairedExit() {
  setStatus({"state", "unpaired"});
  std::error_code ignored;
  fs::remove(settings().cfgPath, ignored);
  notify("Mac отключён от Tavrix в кабинете. Чтобы подключить снова — получите новый код.");
  uninstallAgent();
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

void runAgent(const AgentProcess& process) {
  keepLargeBuffersOutOfTheHeap();
  makePrivateFolder(process.settings.supportDir);
  if (lockInstance() == InstanceLock::heldElsewhere) {
    logLine({"уже запущено"});
    exitProcess(0);
  }
  trimLog(supportFile("agent.log"));
  watchLogSize(supportFile("agent.log"));

  auto record = loadCfg();
  if (!record) {
    logLine({"нет подключения:", record.error().text});
    setStatus({"state", "unpaired"});
    exitProcess(0);
  }
  setStatus({"state", "connecting", "device", record->Name});
  if (process.switches.underParent) startParentReader();

  RetryDelay delay;
  for (;;) {
    if (maybeUpdate(false).value_or(false)) restartAfterUpdate();
    const auto started = std::chrono::steady_clock::now();
    const relay::ControlEnd end = relay::control(*record);
    if (end.unpaired) unpairedExit();
    const std::string text = end.error ? end.error->text : "соединение закрыто";
    logLine({"нет связи:", text});
    setStatus({"state", "offline", "error", text});
    const milliseconds wait = delay.next(std::chrono::steady_clock::now() - started);
    std::this_thread::sleep_for(wait + retryJitter());
  }
}

}  // namespace tvx
