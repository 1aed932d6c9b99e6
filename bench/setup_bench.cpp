// Session setup benchmark: how long the assistant waits for a session, from
// the relay's "open" to the first DevTools answer through the new tunnel,
// against the same steps done directly by a client as fast as it can, in
// one run, taking turns round by round. Headless Chromium is the browser.
//
// Warm (the browser already running): the agent's setup against the floor,
// the direct steps (read the port file, GET /json/version, open the
// browser's WebSocket, one call) plus one relay dial made directly.
// Cold (no browser running): the agent's first session against the browser
// launched directly with the same flags, its port file watched as closely as
// a client can (file-change notification, then a probe), the same call made.
// The agent runs with TVX_TIMELINE, and the medians of its warm sessions'
// steps are shown. Numbers and ratios only: it does not pass or fail.
//
//   setup_bench [warm-sessions-per-round [rounds [cold-rounds [agent-program]]]]
#include <signal.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/chrome.hpp"
#include "agent/process.hpp"
#include "bench/direct_client.hpp"
#include "common/sys/spawn.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/relay_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tvx::testserver::ChildProcess;
using tvx::testserver::RelayServer;
using tvx::testserver::WsPeer;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kHeadless = "--headless=new --no-sandbox --disable-gpu --disable-component-update --disable-sync";
constexpr const char* kCall = R"({"id":1,"method":"Browser.getVersion"})";

fs::path gProfile;
pid_t gAgent = 0;

void stopBrowsers(const fs::path& profile);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "setup_bench: %s\n", why.c_str());
  if (gAgent > 0) ::kill(gAgent, SIGKILL);
  if (!gProfile.empty()) stopBrowsers(gProfile);
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The browsers of the profile, whole process groups, gone before it returns.
void stopBrowsers(const fs::path& profile) {
  const std::string marker = "--user-data-dir=" + profile.string();
  auto browsers = [&] {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = slurp(e.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(marker) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
  };
  for (pid_t pid : browsers())
    if (::getpgid(pid) == pid) ::killpg(pid, SIGKILL);
  for (int i = 0; i < 500 && !browsers().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::error_code ec;
  fs::remove(profile / "DevToolsActivePort", ec);
}

// One session through the agent: "open" to the first answer on the relay's
// data connection, which is then dropped (the session ends).
double throughAgent(RelayServer& relay, WsPeer& control, const std::string& cid) {
  const auto start = Clock::now();
  control.send(R"({"op":"open","cid":")" + cid + R"("})");
  auto data = relay.nextData(60s);
  if (!data) die("no data connection for " + cid);
  data->send(kCall);
  auto answer = data->receive(60s);
  if (!answer) die("no answer through the tunnel for " + cid);
  const double took = ms(Clock::now() - start);
  data->drop();
  return took;
}

// The floor's browser half: what a client does at best with a running browser.
double directSteps(const fs::path& profile) {
  const auto start = Clock::now();
  auto dt = tvx::parsePortFile(slurp(profile / "DevToolsActivePort"));
  if (!dt) die("no port file");
  if (!bench::httpGet(static_cast<unsigned short>(std::stoi(dt->port)), "/json/version"))
    die("no /json/version answer");
  if (!bench::wsCall(static_cast<unsigned short>(std::stoi(dt->port)), dt->path, kCall)) die("no direct answer");
  return ms(Clock::now() - start);
}

// The floor's relay half: one data connection dialed and upgraded.
double directRelayDial(RelayServer& relay, const std::string& cid) {
  const auto start = Clock::now();
  if (!bench::wsOpen(relay.port(), "/data/" + cid)) die("no direct relay dial");
  const double took = ms(Clock::now() - start);
  relay.nextData(10s);  // the relay's handle, dropped
  return took;
}

// Waits for the port file with inotify, as a client watching it at best, then
// probes and makes the call; the time from the launch.
double directCold(const std::vector<std::string>& argv, const fs::path& profile) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, profile.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0)
    die("no inotify on the profile");
  tvx::SpawnOptions options;
  options.newProcessGroup = true;
  const auto start = Clock::now();
  auto pid = tvx::spawnProcess(argv, options);
  if (!pid) die("cannot start the browser: " + pid.error().text);
  tvx::reapInBackground(*pid);
  for (;;) {
    if (ms(Clock::now() - start) > 30000) die("the browser started directly did not answer");
    if (auto dt = tvx::parsePortFile(slurp(profile / "DevToolsActivePort"))) {
      const auto port = static_cast<unsigned short>(std::stoi(dt->port));
      if (bench::httpGet(port, "/json/version") && bench::wsCall(port, dt->path, kCall)) break;
    }
    pollfd p{watch, POLLIN, 0};
    ::poll(&p, 1, 20);
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
  }
  ::close(watch);
  return ms(Clock::now() - start);
}

// "a=1.0 b=2.5" after "шаги:" in every timeline line of the log, per step.
std::map<std::string, std::vector<double>> timelines(const std::string& log, const std::string& cidPrefix) {
  std::map<std::string, std::vector<double>> steps;
  std::size_t pos = 0;
  while ((pos = log.find("сеанс " + cidPrefix, pos)) != std::string::npos) {
    const auto end = log.find('\n', pos);
    const std::string line = log.substr(pos, end - pos);
    pos = end;
    const auto at = line.find("шаги: ");
    if (at == std::string::npos) continue;
    std::size_t i = at + std::string("шаги: ").size();
    while (i < line.size()) {
      const auto eq = line.find('=', i);
      const auto sp = line.find(' ', i);
      if (eq == std::string::npos) break;
      steps[line.substr(i, eq - i)].push_back(std::stod(line.substr(eq + 1, sp - eq - 1)));
      if (sp == std::string::npos) break;
      i = sp + 1;
    }
  }
  return steps;
}

std::string spread(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f-%.2f", v.front(), v.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int perRound = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int coldRounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string agentProgram = argc > 4 ? argv[4] : TVX_AGENT_BINARY;
  if (!fs::exists(kChromium)) die(std::string("no Chromium at ") + kChromium);
  std::string tmpl = (fs::temp_directory_path() / "tvx-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("no temporary folder");
  const fs::path home = tmpl;
  gProfile = home / "Chrome";

  RelayServer relay;
  relay.recordRequests(false);
  std::ofstream(home / "device.json") << R"({"token":"bench","relay":")" << relay.url() << R"(","name":"bench"})";
  ChildProcess agent({agentProgram, "run"},
                     {{"TVX_HOME", home.string()}, {"TVX_NO_UPDATE", "1"}, {"TVX_NODIALOG", "1"},
                      {"TVX_PARENT", std::nullopt}, {"TVX_CHROME", kChromium}, {"TVX_CHROME_ARGS", kHeadless},
                      {"TVX_TIMELINE", "1"}},
                     home / "agent.log");
  gAgent = agent.pid();
  auto control = relay.nextControl(20s);
  if (!control) die("the agent did not connect: " + agent.output());
  control->send(R"({"op":"hello"})");

  // The browser's command line as the agent builds it.
  tvx::AgentProcess process;
  process.settings.profileDir = gProfile;
  process.switches.chromeArgs = kHeadless;
  std::vector<std::string> browserArgv = {kChromium};
  for (auto& a : tvx::chromeArgs(process)) browserArgv.push_back(a);

  // The first session starts the browser with a new profile; not counted.
  throughAgent(relay, *control, "first");
  for (int i = 0; i < 20; ++i) {
    throughAgent(relay, *control, "warmup" + std::to_string(i));
    directSteps(gProfile);
    directRelayDial(relay, "warmup" + std::to_string(i));
  }

  std::vector<double> agentAll, floorAll, ratios;
  std::vector<double> roundAgent, roundFloor;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> a, f;
    for (int i = 0; i < perRound; ++i) {
      const std::string cid = "warm" + std::to_string(r) + "-" + std::to_string(i);
      a.push_back(throughAgent(relay, *control, cid));
      f.push_back(directSteps(gProfile) + directRelayDial(relay, cid));
    }
    agentAll.insert(agentAll.end(), a.begin(), a.end());
    floorAll.insert(floorAll.end(), f.begin(), f.end());
    roundAgent.push_back(median(a));
    roundFloor.push_back(median(f));
    ratios.push_back(median(a) / median(f));
  }

  std::vector<double> coldAgent, coldDirect, coldExtra;
  for (int r = 0; r < coldRounds; ++r) {
    stopBrowsers(gProfile);
    const double a = throughAgent(relay, *control, "cold" + std::to_string(r));
    stopBrowsers(gProfile);
    const double d = directCold(browserArgv, gProfile);
    coldAgent.push_back(a);
    coldDirect.push_back(d);
    coldExtra.push_back(a - d);
  }
  stopBrowsers(gProfile);
  std::this_thread::sleep_for(200ms);  // the last sessions' timeline lines

  std::printf("session setup benchmark: \"open\" to the first DevTools answer through the tunnel, headless Chromium,\n");
  std::printf("relay and agent on loopback (plain ws); the direct floor taken in the same rounds\n\n");
  std::printf("warm, %d rounds of %d sessions (medians; each round's agent/floor ratio)\n", rounds, perRound);
  std::printf("  agent:                %7.2f ms   rounds %s ms\n", median(agentAll), spread(roundAgent).c_str());
  std::printf("  floor (direct+dial):  %7.2f ms   rounds %s ms\n", median(floorAll), spread(roundFloor).c_str());
  std::printf("  agent / floor:        %7.2fx    rounds %sx   (target <= 1.3x)\n", median(ratios),
              spread(ratios).c_str());
  if (coldRounds > 0) std::printf("\ncold, %d rounds (no browser running; each taking turns with a direct launch)\n", coldRounds);
  if (coldRounds > 0) std::printf("  agent:                %7.1f ms   rounds %s ms\n", median(coldAgent), spread(coldAgent).c_str());
  if (coldRounds > 0) std::printf("  browser's own:        %7.1f ms   rounds %s ms\n", median(coldDirect), spread(coldDirect).c_str());
  if (coldRounds > 0) std::printf("  agent - browser's:    %7.1f ms   rounds %s ms   (target <= 100 ms)\n", median(coldExtra),
              spread(coldExtra).c_str());

  std::printf("\nthe agent's warm timeline (ms after \"open\" was read; medians over the warm sessions)\n");
  const auto steps = timelines(agent.output(), "warm");
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [name, v] : steps) order.emplace_back(median(v), name);
  std::sort(order.begin(), order.end());
  for (const auto& [m, name] : order) std::printf("  %-14s %7.3f\n", name.c_str(), m);
  const auto cold = timelines(agent.output(), "cold");
  if (!cold.empty()) {
    std::printf("the agent's cold timeline (medians)\n");
    order.clear();
    for (const auto& [name, v] : cold) order.emplace_back(median(v), name);
    std::sort(order.begin(), order.end());
    for (const auto& [m, name] : order) std::printf("  %-14s %9.1f\n", name.c_str(), m);
  }

  control.reset();
  agent.signal(SIGTERM);
  agent.wait(5s);
  gAgent = 0;
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
