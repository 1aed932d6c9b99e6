// The agent program with short delays, for tests that run it as a program (the
// run loop, the update restart under the application): it builds the process
// object as the agent's main does, shortens its delays, and runs the agent's
// command line. Leading "--NAME=MS" words set the delays tests vary per case,
// and "--TOOL=PATH" words the tools an update runs (see the tables); the rest
// is the agent's own command line. The agent's own main takes neither.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process.hpp"
#include "agent/program/cli.hpp"

namespace {

using std::chrono::milliseconds;

struct Word {
  std::string_view name;
  milliseconds tvx::Timings::*delay;
};

constexpr Word words[] = {
    {"retry-first", &tvx::Timings::retryFirst},    {"retry-grow-below", &tvx::Timings::retryGrowBelow},
    {"retry-jitter", &tvx::Timings::retryJitter},  {"handshake", &tvx::Timings::handshakeTimeout},
    {"link-idle", &tvx::Timings::linkIdleTimeout}, {"update-interval", &tvx::Timings::updateInterval},
    {"restart-wait", &tvx::Timings::updateRestartWait}, {"recheck", &tvx::Timings::recheckDeadline},
    {"settle", &tvx::Timings::networkSettle},
};

struct ToolWord {
  std::string_view name;
  std::string tvx::UpdateTools::*path;
};

constexpr ToolWord toolWords[] = {
    {"codesign", &tvx::UpdateTools::codesign}, {"xattr", &tvx::UpdateTools::xattr}, {"mv", &tvx::UpdateTools::mv}};

void shorten(tvx::Timings& t) {
  t.heartbeat = std::chrono::hours(1);
  t.retryFirst = milliseconds(50);
  t.retryGrowBelow = milliseconds(400);
  t.retryReset = milliseconds(1000);
  t.retryJitter = milliseconds(10);
  t.handshakeTimeout = milliseconds(2000);
  t.chromeStartWait = milliseconds(3000);
  t.chromeProbeTimeout = milliseconds(1000);
  t.browserCloseWait = milliseconds(500);
}

// Sets the delay a "--NAME=MS" word names; false for any other word.
bool setDelay(tvx::Timings& t, std::string_view word) {
  const auto eq = word.find('=');
  if (!word.starts_with("--") || eq == std::string_view::npos) return false;
  for (const Word& w : words) {
    if (word.substr(2, eq - 2) == w.name) {
      t.*w.delay = milliseconds(std::atol(std::string(word.substr(eq + 1)).c_str()));
      return true;
    }
  }
  return false;
}

// Sets the tool a "--TOOL=PATH" word names; false for any other word.
bool setTool(tvx::UpdateTools& tools, std::string_view word) {
  const auto eq = word.find('=');
  if (!word.starts_with("--") || eq == std::string_view::npos) return false;
  for (const ToolWord& w : toolWords) {
    if (word.substr(2, eq - 2) == w.name) {
      tools.*w.path = std::string(word.substr(eq + 1));
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  tvx::AgentProcess process = tvx::AgentProcess::fromEnvironment(argc > 0 ? argv[0] : "");
  shorten(process.timings);
  int first = 1;
  while (first < argc && (setDelay(process.timings, argv[first]) || setTool(process.updateTools, argv[first]))) ++first;
  std::vector<char*> rest = {argv[0]};
  rest.insert(rest.end(), argv + first, argv + argc);
  rest.push_back(nullptr);
  return tvx::agentMain(process, static_cast<int>(rest.size()) - 1, rest.data());
}
