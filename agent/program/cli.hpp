// The agent's command line: takes the command word and runs its command.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tvx {

// args are the words after the program name. Returns the exit status; "run"
// does not return. Printed lines go to out.
int dispatch(const std::vector<std::string>& args, std::ostream& out);

// Program start: computes the process-wide settings from argv[0] and the
// environment, then dispatches.
int agentMain(int argc, char** argv);

}  // namespace tvx
