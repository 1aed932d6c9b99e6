// Closing the agent's browser when the Mac is unpaired or the agent is
// uninstalled, so that no program of the user's can drive the assistant's
// logged-in profile through its DevTools port afterwards. Only the browser of
// the agent's own profile is touched; the profile itself stays (the user's
// logins in it are theirs).
#pragma once

namespace tvx {
struct AgentProcess;
}

namespace tvx::relay {

// Asks the profile's browser to close (Browser.close over its DevTools
// endpoint) and waits up to timings.browserCloseWait for its process to end;
// a browser still running then is ended with its process group (SIGKILL).
// Nothing happens when no browser of the profile runs. The browser's process
// is the one its profile's lock names on this host; without one, only the
// request is made. Blocks; any thread but the network thread.
void closeBrowser(AgentProcess& process);

}  // namespace tvx::relay
