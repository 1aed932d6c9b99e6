// After an installed update: the agent ends with status 1 so that the new
// version takes over. Under the menu-bar application, the application sees
// its agent end with its own bundle replaced and opens the new one; under
// launchd, the job's KeepAlive starts the new agent. No script runs and no
// Apple event is sent.
//
// An open session is the user's work in progress, and the tunnels outlive
// the control connection (the update check runs between two of them): while
// sessions are open, the old version goes on serving, new sessions included,
// and the process ends when the last one has, or at the wait's limit.
#include <chrono>
#include <string>
#include <thread>

#include "agent/log.hpp"
#include "agent/process.hpp"
#include "agent/process_exit.hpp"
#include "agent/update/update.hpp"

namespace tvx {
namespace {

// "30 мин", "5 с", "300 мс": a limit as people read it.
std::string spanText(std::chrono::milliseconds span) {
  const auto ms = span.count();
  if (ms > 0 && ms % 60000 == 0) return std::to_string(ms / 60000) + " мин";
  if (ms > 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + " с";
  return std::to_string(ms) + " мс";
}

}  // namespace

bool restartAfterUpdate(AgentProcess& process) {
  if (process.switches.noRestart) return false;
  const int open = process.status.sessions();
  // No session is open, and none opens before the next connection.
  if (open == 0) exitProcess(1);

  const std::string limit = spanText(process.timings.updateRestartWait);
  logLine({"перезапуск в новую версию — когда закончатся открытые сеансы (" + std::to_string(open) +
               "), но не позже чем через",
           limit});
  const auto until = std::chrono::steady_clock::now() + process.timings.updateRestartWait;
  // The process object outlives every thread: the process ends here or earlier.
  std::thread([&process, until, limit] {
    if (process.status.waitForNoSessions(until))
      logLine({"сеансы закончились — перезапуск в новую версию"});
    else
      logLine({"сеансы всё ещё открыты (" + std::to_string(process.status.sessions()) + ") через", limit,
               "после обновления — перезапуск в новую версию"});
    exitProcess(1);
  }).detach();
  return true;
}

}  // namespace tvx
