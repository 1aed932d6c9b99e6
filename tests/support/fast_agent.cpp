// The agent program with short delays, for tests that run it as a program (the
// run loop, the update restart under the application): it builds the process
// object as the agent's main does, with shorter delays. Leading "--NAME=MS" words
// set timings (heartbeat, retry-first, retry-grow-below, retry-reset,
// retry-jitter, handshake, chrome-poll, chrome-probe, link-idle,
// close-timeout); the rest is the agent's
// own command line.
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/process.hpp"
#include "agent/program/cli.hpp"

int main(int argc, char** argv) {
  using std::chrono::milliseconds;
  tvx::AgentProcess process = tvx::AgentProcess::fromEnvironment(argc > 0 ? argv[0] : "");
  auto& t = process.timings;
  t.heartbeat = std::chrono::hours(1);
  t.retryFirst = milliseconds(50);
  t.retryGrowBelow = milliseconds(400);
  t.retryReset = milliseconds(1000);
  t.retryJitter = milliseconds(10);
  t.handshakeTimeout = milliseconds(2000);
  t.chromeStartPoll = milliseconds(50);
  t.chromeProbeTimeout = milliseconds(1000);
  t.restartQuitDelay = milliseconds(50);
  t.restartOpenDelay = milliseconds(50);
  t.restartWait = std::chrono::seconds(20);  // the application ends this agent long before
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string::npos) {
      rest.insert(rest.end(), argv + i, argv + argc);
      break;
    }
    const std::string name = a.substr(2, eq - 2);
    const milliseconds ms(std::atol(a.c_str() + eq + 1));
    if (name == "heartbeat") t.heartbeat = ms;
    if (name == "retry-first") t.retryFirst = ms;
    if (name == "retry-grow-below") t.retryGrowBelow = ms;
    if (name == "retry-reset") t.retryReset = ms;
    if (name == "retry-jitter") t.retryJitter = ms;
    if (name == "handshake") t.handshakeTimeout = ms;
    if (name == "chrome-poll") t.chromeStartPoll = ms;
    if (name == "chrome-probe") t.chromeProbeTimeout = ms;
    if (name == "link-idle") t.linkIdleTimeout = ms;
    if (name == "close-timeout") t.closeTimeout = ms;
  }
  rest.push_back(nullptr);
  return tvx::agentMain(process, static_cast<int>(rest.size()) - 1, rest.data());
}
