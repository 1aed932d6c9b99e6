#include "agent/chrome.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/chrome_profile.hpp"
#include "agent/desktop.hpp"
#include "agent/process.hpp"
#include "common/sys/files.hpp"
#include "agent/sys/http.hpp"
#include "agent/sys/port_owner.hpp"
#include "common/sys/spawn.hpp"
#include "common/text/text.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

fs::path portFile(const Settings& settings) { return settings.profileDir / "DevToolsActivePort"; }

bool statOk(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;  // follows links; any kind of entry counts
}

std::vector<std::string> splitBlanks(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::string chromePath(const AgentProcess& process) {
  if (std::string custom = process.switches.chrome; !custom.empty()) return custom;
  const fs::path candidates[] = {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      process.settings.home / "Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
  };
  for (const auto& c : candidates)
    if (statOk(c)) return c.string();
#if !defined(__APPLE__)
  // Linux and the like: the distribution's browser, where a shell would find it.
  for (std::string_view name : chromeNamesOnPath)
    if (fs::path found = findOnPath(name); !found.empty()) return found.string();
#endif
  return "";
}

std::optional<DevToolsPort> parsePortFile(std::string_view text) {
  const std::string content = trimSpace(text);
  const auto nl = content.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  const auto next = content.find('\n', nl + 1);
  return DevToolsPort{
      trimSpace(std::string_view(content).substr(0, nl)),
      trimSpace(std::string_view(content).substr(nl + 1, next == std::string::npos ? next : next - nl - 1))};
}

bool usableEndpoint(const DevToolsPort& dt) {
  // The port must be a plain number, or the probe URL could point elsewhere.
  if (dt.port.empty() || dt.port.size() > 5 || dt.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(dt.port) > 65535)
    return false;
  // The path must keep the URL on the loopback port: "@host/..." would not.
  return dt.path.starts_with('/');
}

std::optional<DevToolsPort> probeTarget(const AgentProcess& process, Timeline* steps) {
  auto text = readFile(portFile(process.settings));
  if (!text) return std::nullopt;
  auto parsed = parsePortFile(*text);
  if (!parsed || !usableEndpoint(*parsed)) return std::nullopt;
  if (steps != nullptr) steps->mark(Timeline::portFile);
  // A port left behind by a browser that quit may be held by another user's
  // program now: that is no browser of ours, and it gets no request.
  if (!listenerIsOurs(static_cast<std::uint16_t>(std::stoul(parsed->port)))) return std::nullopt;
  if (steps != nullptr) steps->mark(Timeline::ownership);
  return parsed;
}

std::string devtoolsUrl(const DevToolsPort& dt) { return "ws://127.0.0.1:" + dt.port + dt.path; }

bool answersAsBrowser(std::string_view body, const DevToolsPort& dt) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return false;
  const auto url = answer.find("webSocketDebuggerUrl");
  if (url == answer.end() || !url->is_string()) return false;
  const std::string& text = url->get_ref<const std::string&>();
  if (!text.starts_with("ws://")) return false;
  const auto path = text.find('/', 5);
  return path != std::string::npos && std::string_view(text).substr(path) == dt.path;
}

namespace {

// The URL the port file names now, without asking anyone.
std::optional<std::string> portFileUrl(const AgentProcess& process) {
  auto text = readFile(portFile(process.settings));
  if (!text) return std::nullopt;
  const auto parsed = parsePortFile(*text);
  if (!parsed || !usableEndpoint(*parsed)) return std::nullopt;
  return devtoolsUrl(*parsed);
}

}  // namespace

namespace {

// What a probe met: the browser's URL, or why not. silent: the port is this
// user's and nothing answered in time (a browser that is busy, say).
struct Probe {
  std::optional<std::string> url;
  bool silent = false;
};

Probe probeChrome(const AgentProcess& process, Timeline* steps) {
  const auto dt = probeTarget(process, steps);
  if (!dt) return {};
  HttpRequest probe;
  probe.url = "http://127.0.0.1:" + dt->port + "/json/version";
  probe.timeout = process.timings.chromeProbeTimeout;
  probe.direct = true;
  probe.maxBody = versionBodyLimit;
  const auto answer = httpExchange(probe);
  if (!answer) return {.url = std::nullopt, .silent = true};
  if (answer->truncated || !answersAsBrowser(answer->body, *dt)) return {};
  if (steps != nullptr) steps->mark(Timeline::probe);
  return {.url = devtoolsUrl(*dt)};
}

}  // namespace

std::optional<std::string> chromeWS(const AgentProcess& process, Timeline* steps) {
  return probeChrome(process, steps).url;
}

std::vector<std::string> chromeArgs(const AgentProcess& process) {
  std::vector<std::string> args = {
      "--user-data-dir=" + process.settings.profileDir.string(),
      "--remote-debugging-port=0",
      "--remote-debugging-address=127.0.0.1",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "about:blank",
  };
  for (auto& w : splitBlanks(process.switches.chromeArgs)) args.push_back(std::move(w));
  return args;
}

BrowserStart browserStart(const std::string& exe, const std::vector<std::string>& args, bool launchServices) {
  const fs::path path(exe);
  const fs::path macos = path.parent_path(), contents = macos.parent_path(), bundle = contents.parent_path();
  // A relative bundle would be looked up by name among the installed applications.
  if (launchServices && path.is_absolute() && !path.filename().empty() && macos.filename() == "MacOS" &&
      contents.filename() == "Contents" && bundle.extension() == ".app") {
    // -n: a new instance even while the user's own Chrome runs (which would
    // otherwise only come to the front and drop the arguments).
    BrowserStart start{{"open", "-n", "-a", bundle.string(), "--args"}, true};
    start.argv.insert(start.argv.end(), args.begin(), args.end());
    return start;
  }
  BrowserStart start{{exe}, false};
  start.argv.insert(start.argv.end(), args.begin(), args.end());
  return start;
}

namespace {

// Starts the browser; its own process, never signalled or waited on by the
// agent beyond collecting its exit. Error: the text after "не удалось
// запустить Chrome: ".
Result<> startBrowser(const BrowserStart& start, std::chrono::milliseconds openLimit) {
  if (start.byOpen) {
    // `open` returns once Launch Services has started the application; the
    // browser is then launchd's child, not ours. Its complaint names the cause.
    Completed opened = runCapturing(start.argv, Collect::stderrToo, {.maxOutput = 4096, .timeLimit = openLimit});
    if (opened.status) return {};
    if (std::string said = trimSpace(opened.output); !said.empty()) return fail(said);
    // "open: <reason>" already when `open` itself could not be started.
    const std::string why = opened.status.error().text;
    return fail(why.starts_with(start.argv[0] + ":") ? why : start.argv[0] + ": " + why);
  }
  SpawnOptions options;
  options.newProcessGroup = true;  // the browser is not ours to signal or stop
  auto pid = spawnProcess(start.argv, options);
  if (!pid) return std::unexpected(pid.error());
  reapInBackground(*pid);
  return {};
}

}  // namespace

Result<std::string> ensureChrome(AgentProcess& process, Timeline* steps) {
  std::lock_guard lock(process.browserLaunch);
  const auto& t = process.timings;
  // A browser whose port is this user's and that does not answer in time is
  // busy, not gone: it is asked again, never replaced. A second launch on
  // its profile would only hand the arguments to it, and no port file would
  // come.
  const auto busyUntil = std::chrono::steady_clock::now() + t.chromeStartWait;
  for (;;) {
    const Probe probe = probeChrome(process, steps);
    if (probe.url) return *probe.url;
    if (!probe.silent) break;
    if (std::chrono::steady_clock::now() >= busyUntil) return fail("Chrome не ответил за 30 секунд");
    std::this_thread::sleep_for(t.chromeStartPoll);
  }

  const std::string exe = chromePath(process);
  if (exe.empty()) {
    notify(process.switches, "Не найден Google Chrome — установите его с google.com/chrome");
    return fail("на Mac не установлен Google Chrome");
  }
  makeFolders(process.settings.profileDir, 0700);
  if (auto prepared = prepareProfile(process); !prepared) return fail(prepared.error().text);
  std::error_code ignored;
  fs::remove(portFile(process.settings), ignored);

  const auto start = browserStart(exe, chromeArgs(process), process.launchServices);
  if (auto started = startBrowser(start, t.chromeStartWait); !started)
    return fail("не удалось запустить Chrome: " + started.error().text);

  // Probed every few milliseconds: the browser is used as soon as it
  // answers. Until its port file is there a probe is one failed open.
  const auto deadline = std::chrono::steady_clock::now() + t.chromeStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(t.chromeStartPoll);
    auto url = chromeWS(process, steps);
    // A port file read while the browser was still writing it may have
    // given a whole port and part of the path: it counts once it reads the
    // same after the answer.
    if (!url || portFileUrl(process) != url) continue;
    notify(process.switches, "Ассистент открыл браузер. Всё, что он делает, видно в этом окне Chrome.");
    return *url;
  }
  return fail("Chrome не ответил за 30 секунд");
}

}  // namespace tvx
