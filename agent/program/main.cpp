// The agent program: builds the process object from the environment and
// hands it over; everything else lives in the library.
#include "agent/process.hpp"
#include "agent/program/cli.hpp"

int main(int argc, char** argv) {
  tvx::AgentProcess process = tvx::AgentProcess::fromEnvironment(argc > 0 ? argv[0] : "");
  return tvx::agentMain(process, argc, argv);
}
