#include "agent/update/restart.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/process.hpp"
#include "common/sys/spawn.hpp"
#include "agent/update/check.hpp"
#include "agent/update/update.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

// A delay as sleep(1) takes it: whole seconds, or a decimal fraction.
std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count() < 0 ? 0 : d.count();
  std::string out = std::to_string(ms / 1000);
  if (const auto rest = ms % 1000; rest != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(rest));
    out += frac;
    while (out.back() == '0') out.pop_back();
  }
  return out;
}

}  // namespace

std::string restartScript(const Timings& timings) {
  return "sleep " + seconds(timings.restartQuitDelay) +
         "; osascript -e 'tell application id \"ai.tavrix.browser\" to quit' >/dev/null 2>&1; sleep " +
         seconds(timings.restartOpenDelay) + "; open \"$1\"";
}

Result<> startRestartScript(const Timings& timings, const fs::path& bundle) {
  SpawnOptions options;  // every stream on the null device
  options.newSession = true;
  // "sh" becomes $0 and the bundle path $1: data, never shell text.
  auto pid = spawnProcess({"/bin/sh", "-c", restartScript(timings), "sh", bundle.string()}, options);
  if (!pid) return std::unexpected(pid.error());
  reapInBackground(*pid);
  return {};
}

void restartInto(const AgentProcess& process, const fs::path& bundle) {
  if (process.switches.noRestart) return;
  if (process.switches.underParent && !bundle.empty()) {
    // The application quits in a moment and closes our input, which ends this
    // agent with status 0; the exit below is for when that does not happen.
    if (startRestartScript(process.timings, bundle)) std::this_thread::sleep_for(process.timings.restartWait);
  }
  std::fflush(nullptr);
  // No clean-up: other threads are still running and the new version takes over.
  std::_Exit(1);
}

void restartAfterUpdate(const AgentProcess& process) { restartInto(process, bundlePath(process.settings)); }

}  // namespace tvx
