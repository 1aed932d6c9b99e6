// The agent's browser: finding the executable, starting it with its own
// profile and a loopback DevTools port, and probing its DevTools endpoint.
// The browser outlives the agent; only unpairing and uninstalling close it
// (agent/relay/browser_close).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/timeline.hpp"
#include "common/error.hpp"

namespace tvx {

struct AgentProcess;

// The names under which Chrome and Chromium usually sit on PATH outside macOS,
// Chrome first. Builds for other systems try them after the macOS candidates.
inline constexpr std::string_view chromeNamesOnPath[] = {"google-chrome", "google-chrome-stable", "chromium",
                                                         "chromium-browser"};

// TVX_CHROME unchanged, else the first of the built-in candidates that exists
// (outside macOS also the first of chromeNamesOnPath found on PATH), else "".
std::string chromePath(const AgentProcess& process);

// The probe: the DevTools URL of an answering browser of the agent's profile.
// A port that no process of this user listens on (another user's, say) is no
// browser, and neither is one whose /json/version answer does not name the
// port file's endpoint as its webSocketDebuggerUrl (answersAsBrowser). Takes
// no lock, changes nothing, blocks for up to the process's
// timings.chromeProbeTimeout.
// The URL is "ws://127.0.0.1:<port><path>"; nullopt when no browser answers.
// Marks its steps on steps, when given.
[[nodiscard]] std::optional<std::string> chromeWS(const AgentProcess& process, Timeline* steps = nullptr);

// The URL of the profile's DevTools endpoint, starting the browser when none
// answers. One caller at a time (the process's browserLaunch lock); blocks
// for up to about 30 s (and for as long again while `open` hands a bundle to
// Launch Services). Marks the probe's steps on steps, when given.
Result<std::string> ensureChrome(AgentProcess& process, Timeline* steps = nullptr);

// The browser's command line after the executable, TVX_CHROME_ARGS included.
std::vector<std::string> chromeArgs(const AgentProcess& process);

// How the browser is started. An application bundle's main executable (an
// absolute ".../Name.app/Contents/MacOS/Name") is opened through Launch
// Services where it serves (launchServices): "open -n -a <bundle> --args
// <args>". The browser is then an application of its own: the system runs its
// native slice, charges its camera, microphone and folder requests to it, not
// to the program that asked, and it belongs to no process group of the agent.
// Anything else (a program on PATH, a build outside a bundle) is started
// directly with args. byOpen tells which.
struct BrowserStart {
  std::vector<std::string> argv;
  bool byOpen = false;
};
BrowserStart browserStart(const std::string& exe, const std::vector<std::string>& args, bool launchServices);

// Port and path from a DevToolsActivePort text; nullopt when it has no two lines.
struct DevToolsPort {
  std::string port;
  std::string path;
};
[[nodiscard]] std::optional<DevToolsPort> parsePortFile(std::string_view text);

// Whether the port is a TCP port number and the path keeps the URL built from
// them on the loopback port.
bool usableEndpoint(const DevToolsPort& dt);

// The probe's steps before its request: the port file's endpoint, when it is
// usable and its port is listened on by this user only (see chromeWS). Reads
// the port file and the system's socket list: quick, never waits on a peer.
// Marks portFile and ownership on steps, when given.
[[nodiscard]] std::optional<DevToolsPort> probeTarget(const AgentProcess& process, Timeline* steps = nullptr);

// "ws://127.0.0.1:<port><path>".
std::string devtoolsUrl(const DevToolsPort& dt);

// Whether a /json/version answer's body is the browser's of that endpoint: a
// JSON object whose "webSocketDebuggerUrl" is a ws:// URL with the port
// file's path. Something else listening on the port (a program that took it
// after the browser quit, any HTTP server) answers otherwise.
bool answersAsBrowser(std::string_view body, const DevToolsPort& dt);

// The most of a /json/version answer's body the probes read (a browser's is
// under 1 KiB).
inline constexpr std::size_t versionBodyLimit = 16 * 1024;

}  // namespace tvx
