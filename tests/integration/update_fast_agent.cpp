// The agent program with short restart delays, for the self-update tests that
// run it from inside a bundle as the menu-bar application's child.
#include "agent/cli.hpp"
#include "agent/timings.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  auto& t = tvx::timings();
  t.restartQuitDelay = 50ms;
  t.restartOpenDelay = 50ms;
  t.restartWait = 20s;  // the application ends this agent long before
  return tvx::agentMain(argc, argv);
}
