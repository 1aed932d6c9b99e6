// The agent program: everything lives in the library; this only hands over.
#include "agent/program/cli.hpp"

int main(int argc, char** argv) { return tvx::agentMain(argc, argv); }
