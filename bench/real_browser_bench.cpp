// Real-browser benchmark: the same DevTools calls on headless Chromium straight
// to its DevTools endpoint and through the whole chain (the local service's
// assistant endpoint -> relay -> agent -> browser), taking turns in one run.
// Reports medians and their ratios; it does not pass or fail on speed.
//
//   real_browser_bench [round-trips] [screenshots (large answers: half as many)] [agent-program]
//
// The agent program defaults to the one built beside it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/log.hpp"
#include "tools/devservice/registry.hpp"
#include "tools/devservice/relay_hub.hpp"
#include "tools/devservice/service.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/ws_peer.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using tvx::devservice::DevService;
using tvx::testserver::ChildProcess;
using tvx::testserver::WsPeer;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kHeadless =
    "--headless=new --no-sandbox --disable-gpu --disable-background-networking "
    "--disable-component-update --disable-sync --no-first-run";

void stopBrowsers(const fs::path& profile);
// What a failure must not leave running: the agent and the browser it started.
fs::path gProfile;
pid_t gAgent = 0;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "real_browser_bench: %s\n", why.c_str());
  if (gAgent > 0) ::kill(gAgent, SIGKILL);
  if (!gProfile.empty()) stopBrowsers(gProfile);
  std::exit(1);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A minimal DevTools client on one WebSocket: one call at a time, events skipped.
struct Cdp {
  std::shared_ptr<WsPeer> ws;
  std::string session;  // the page's flat session once attached
  int next = 1;

  json call(const std::string& method, const json& params = json::object(), bool onPage = true) {
    const int id = next++;
    json m = {{"id", id}, {"method", method}, {"params", params}};
    if (onPage && !session.empty()) m["sessionId"] = session;
    ws->send(m.dump());
    for (;;) {
      auto r = ws->receive(60s);
      if (!r) die(method + ": no answer");
      const json j = json::parse(r->data, nullptr, false);
      if (!j.is_object() || j.value("id", -1) != id) continue;
      if (j.contains("error")) die(method + ": " + j["error"].dump());
      return j["result"];
    }
  }

  // A new page showing url; returns its target id.
  std::string openPage(const std::string& url) {
    const std::string target = call("Target.createTarget", {{"url", url}}, false)["targetId"];
    attach(target);
    call("Page.bringToFront");  // a page in the background may never paint a screenshot
    return target;
  }

  // A flat session of this connection on the page, once it has loaded.
  void attach(const std::string& target) {
    session = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, false)["sessionId"];
    for (int i = 0; i < 200; ++i) {
      if (call("Runtime.evaluate", {{"expression", "document.readyState"}, {"returnByValue", true}})["result"]["value"] ==
          "complete")
        return;
      std::this_thread::sleep_for(20ms);
    }
    die("the page did not load");
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double timed(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void stopBrowsers(const fs::path& profile) {
  const std::string marker = "--user-data-dir=" + profile.string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = slurp(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) == pid) ::killpg(pid, SIGKILL);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int shots = argc > 2 ? std::atoi(argv[2]) : 40;
  const std::string agentProgram = argc > 3 ? argv[3] : TVX_AGENT_BINARY;
  if (!fs::exists(kChromium)) die(std::string("no Chromium at ") + kChromium);
  std::string tmpl = (fs::temp_directory_path() / "tvx-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("no temporary folder");
  const fs::path home = tmpl;
  gProfile = home / "Chrome";

  tvx::setLogSink([](std::string_view) {});  // the service's own log lines
  DevService service;
  const auto paired = service.registry().redeem(service.registry().issueCode(), "bench");
  if (!paired) die("pairing: " + paired.error().text);
  std::ofstream(home / "device.json") << json{{"token", paired->token}, {"relay", service.relayUrl()}, {"name", "bench"}};

  ChildProcess agent({agentProgram, "run"},
                     {{"TVX_HOME", home.string()}, {"TVX_NO_UPDATE", "1"}, {"TVX_NODIALOG", "1"},
                      {"TVX_PARENT", std::nullopt}, {"TVX_CHROME", kChromium}, {"TVX_CHROME_ARGS", kHeadless}},
                     home / "agent.log");
  gAgent = agent.pid();
  for (int i = 0; i < 200 && service.hub().state().agents.empty(); ++i) std::this_thread::sleep_for(50ms);
  if (service.hub().state().agents.empty()) die("the agent did not connect: " + agent.output());

  // The tunnel first: it makes the agent start the browser.
  Cdp tunnel;
  tunnel.ws = WsPeer::connect(service.assistantUrl());
  if (!tunnel.ws) die("no session through the tunnel: " + agent.output());
  tunnel.call("Browser.getVersion", json::object(), false);
  const std::string port = slurp(home / "Chrome" / "DevToolsActivePort");
  const auto nl = port.find('\n');
  const std::string path = port.substr(nl + 1, port.find('\n', nl + 1) - nl - 1);
  Cdp direct;
  direct.ws = WsPeer::connect("ws://127.0.0.1:" + port.substr(0, nl) + path);
  if (!direct.ws) die("no direct DevTools connection");

  // One page, a session on it from each connection: both paths ask the same renderer.
  direct.attach(tunnel.openPage(service.demoPageUrl()));
  tunnel.call("Emulation.setDeviceMetricsOverride",
              {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}});

  const json evaluate = {{"expression", "1 + 1"}, {"returnByValue", true}};
  std::vector<double> evalDirect, evalTunnel, shotDirect, shotTunnel;
  for (int i = 0; i < 100; ++i) tunnel.call("Runtime.evaluate", evaluate), direct.call("Runtime.evaluate", evaluate);
  for (int i = 0; i < trips; ++i) {
    evalDirect.push_back(timed([&] { direct.call("Runtime.evaluate", evaluate); }));
    evalTunnel.push_back(timed([&] { tunnel.call("Runtime.evaluate", evaluate); }));
  }
  std::size_t shotBytes = 0;
  const json capture = {{"format", "png"}};
  for (int i = 0; i < 3; ++i) tunnel.call("Page.captureScreenshot", capture), direct.call("Page.captureScreenshot", capture);
  for (int i = 0; i < shots; ++i) {
    shotDirect.push_back(timed([&] { direct.call("Page.captureScreenshot", capture); }));
    shotTunnel.push_back(timed([&] { shotBytes = tunnel.call("Page.captureScreenshot", capture)["data"].get_ref<const std::string&>().size(); }));
  }

  // A large answer: Chrome sends every message as one frame, however large.
  const json large = {{"expression", "'x'.repeat(4 << 20)"}, {"returnByValue", true}};
  std::vector<double> largeDirect, largeTunnel;
  for (int i = 0; i < 2; ++i) tunnel.call("Runtime.evaluate", large), direct.call("Runtime.evaluate", large);
  for (int i = 0; i < shots / 2; ++i) {
    largeDirect.push_back(timed([&] { direct.call("Runtime.evaluate", large); }));
    largeTunnel.push_back(timed([&] { tunnel.call("Runtime.evaluate", large); }));
  }

  const double ed = median(evalDirect), et = median(evalTunnel);
  const double sd = median(shotDirect), st = median(shotTunnel);
  const double ld = median(largeDirect), lt = median(largeTunnel);
  std::printf("real-browser benchmark: headless Chromium, direct DevTools connection against the tunnel\n");
  std::printf("(local service assistant endpoint -> relay -> agent -> browser); medians, paths taking turns\n\n");
  std::printf("%-40s %12s %12s %8s\n", "", "direct", "tunnel", "ratio");
  std::printf("%-40s %9.0f us %9.0f us %7.2fx\n",
              ("Runtime.evaluate round trip (" + std::to_string(trips) + "x)").c_str(), ed, et, et / ed);
  std::printf("%-40s %9.1f ms %9.1f ms %7.2fx   (%zu KiB of base64 PNG)\n",
              ("Page.captureScreenshot (" + std::to_string(shots) + "x)").c_str(), sd / 1000, st / 1000, st / sd,
              shotBytes / 1024);
  std::printf("%-40s %9.1f ms %9.1f ms %7.2fx   (one 4 MiB string)\n",
              ("Runtime.evaluate, large answer (" + std::to_string(shots / 2) + "x)").c_str(), ld / 1000, lt / 1000,
              lt / ld);

  tunnel.ws.reset();
  direct.ws.reset();
  agent.signal(SIGTERM);
  agent.wait(5s);
  stopBrowsers(home / "Chrome");
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
