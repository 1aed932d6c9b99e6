// The agent's command line: takes the command word and runs its command.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "agent/process.hpp"

namespace tvx {

// args are the words after the program name. Returns the exit status; "run"
// does not return. Printed lines go to out.
int dispatch(AgentProcess& process, const std::vector<std::string>& args, std::ostream& out);

// Program start with the process object main built (which lives until the
// process ends): dispatches argv's words after the first.
int agentMain(AgentProcess& process, int argc, char** argv);

}  // namespace tvx
