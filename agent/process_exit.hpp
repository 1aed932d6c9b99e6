// Ending the agent's process from wherever the decision is made (the run loop,
// the parent channel).
#pragma once

namespace tvx {

// Ends the process at once with status; no destructors run (tunnels and the
// network thread are still working). Flushes the C streams first. Any thread.
[[noreturn]] void exitProcess(int status);

}  // namespace tvx
