// Tunnel benchmark: the same traffic straight to a DevTools echo endpoint and
// through the agent's tunnel (relay data connection -> agent -> endpoint and
// back), side by side in one run; and the agent's memory and CPU use while
// idle and around one 64 MiB message. Reports numbers and ratios; it does not
// pass or fail on speed.
//
//   tunnel_bench [round-trips]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tools/testserver/child_process.hpp"
#include "tools/testserver/fake_browser.hpp"
#include "tools/testserver/relay_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tvx::testserver::ChildProcess;
using tvx::testserver::FakeBrowser;
using tvx::testserver::RelayServer;
using tvx::testserver::WsPeer;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tunnel_bench: %s\n", why.c_str());
  std::exit(1);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct RoundTrips {
  double directMedian = 0, tunnelMedian = 0, directMean = 0, tunnelMean = 0;
};

double oneTrip(WsPeer& peer, const std::string& message) {
  const auto start = Clock::now();
  peer.send(message);
  auto echoed = peer.receive(10s);
  if (!echoed || echoed->data.size() != message.size()) die("a round trip failed");
  return micros(Clock::now() - start);
}

// Round trips of one text message at a time, the two paths taking turns so
// that whatever else the machine does hits both alike.
RoundTrips roundTrips(WsPeer& direct, WsPeer& tunnel, int count, std::size_t size) {
  const std::string message(size, 'r');
  std::vector<double> d, t;
  for (int i = 0; i < count; ++i) {
    d.push_back(oneTrip(direct, message));
    t.push_back(oneTrip(tunnel, message));
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
  return {median(d), median(t), mean(d), mean(t)};
}

// One-way throughput in MiB/s: count binary messages of size sent back to
// back, timed until the endpoint has acknowledged the last one.
double throughputOnce(WsPeer& peer, int count, std::size_t size) {
  const std::string payload(size, 'p');
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) peer.sendBinary(payload);
  for (int i = 0; i < count; ++i) {
    auto ack = peer.receive(60s);
    if (!ack || ack->data != "ack " + std::to_string(size)) die("a message was not acknowledged");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(count) * static_cast<double>(size) / (1024.0 * 1024.0) / seconds;
}

// The median of three alternating runs per path: {direct, tunnel}.
std::pair<double, double> throughput(WsPeer& direct, WsPeer& tunnel, int count, std::size_t size) {
  std::vector<double> d, t;
  for (int i = 0; i < 3; ++i) {
    d.push_back(throughputOnce(direct, count, size));
    t.push_back(throughputOnce(tunnel, count, size));
  }
  std::sort(d.begin(), d.end());
  std::sort(t.begin(), t.end());
  return {d[1], t[1]};
}

std::string tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tvx-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("no temporary folder");
  return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 2000;
  const fs::path home = tempDir();

  FakeBrowser endpoint(FakeBrowser::Options{.ackFrom = 64 * 1024});
  RelayServer relay;
  endpoint.writePortFile(home / "Chrome");
  std::ofstream(home / "device.json") << R"({"token":"bench","relay":")" << relay.url()
                                      << R"(","name":"bench"})";

  ChildProcess agent({TVX_AGENT_BINARY, "run"},
                     {{"TVX_HOME", home.string()}, {"TVX_NO_UPDATE", "1"}, {"TVX_NODIALOG", "1"},
                      {"TVX_PARENT", std::nullopt}},
                     home / "agent.log");
  auto control = relay.nextControl();
  if (!control) die("the agent did not connect: " + agent.output());
  control->send(R"({"op":"hello"})");

  // Idle and connected: memory, and CPU over a stretch without sessions.
  std::this_thread::sleep_for(1s);
  const auto cpuBefore = agent.cpuTime();
  std::this_thread::sleep_for(5s);
  const auto idleCpu = agent.cpuTime() - cpuBefore;
  const long idleRss = agent.residentKiB(), idlePss = agent.proportionalKiB(), idleAnon = agent.anonymousKiB();

  control->send(R"({"op":"open","cid":"bench"})");
  auto tunnel = relay.nextData(30s);
  auto direct = WsPeer::connect(endpoint.wsUrl());
  if (!tunnel || !direct) die("no tunnel or no direct connection: " + agent.output());

  roundTrips(*direct, *tunnel, 200, 200);  // warm-up
  const RoundTrips rt = roundTrips(*direct, *tunnel, trips, 200);
  const auto [direct1, tunnel1] = throughput(*direct, *tunnel, 64, 1 << 20);
  const auto cpu16 = agent.cpuTime();
  const auto [direct16, tunnel16] = throughput(*direct, *tunnel, 8, 16 << 20);
  const auto agentCpu16 = agent.cpuTime() - cpu16;  // 3 x 128 MiB through the tunnel

  std::this_thread::sleep_for(200ms);
  const long beforeBig = agent.residentKiB();
  agent.resetPeak();
  tunnel->sendBinary(std::string(64u << 20, 'm'));
  auto ack = tunnel->receive(120s);
  if (!ack || ack->data != "ack " + std::to_string(64u << 20)) die("the 64 MiB message did not pass");
  const long peak = agent.peakResidentKiB();
  std::this_thread::sleep_for(500ms);
  const long afterRss = agent.residentKiB();

  std::printf("tunnel benchmark (%d round trips of 200 bytes per path; throughput: median of 3 runs)\n\n", trips);
  std::printf("%-34s %12s %12s %8s\n", "", "direct", "tunnel", "ratio");
  std::printf("%-34s %10.1f us %10.1f us %7.2fx   (target <= 2.5x)\n", "round trip, 200 B text (median)", rt.directMedian,
              rt.tunnelMedian, rt.tunnelMedian / rt.directMedian);
  std::printf("%-34s %10.1f us %10.1f us %7.2fx\n", "round trip, 200 B text (mean)", rt.directMean,
              rt.tunnelMean, rt.tunnelMean / rt.directMean);
  std::printf("%-34s %8.0f MiB/s %8.0f MiB/s %7.2f    (target >= 0.5)\n", "one way, 1 MiB binary", direct1, tunnel1,
              tunnel1 / direct1);
  std::printf("%-34s %8.0f MiB/s %8.0f MiB/s %7.2f\n", "one way, 16 MiB binary", direct16, tunnel16,
              tunnel16 / direct16);
  std::printf("agent CPU for 384 MiB in 16 MiB messages: %lld ms\n", static_cast<long long>(agentCpu16.count()));
  std::printf("\nagent resident, idle and connected: %6.1f MiB   (target <= 10 MiB)\n", idleRss / 1024.0);
  std::printf("  of which its own (anonymous):      %6.1f MiB; proportional share (PSS): %.1f MiB\n",
              idleAnon / 1024.0, idlePss / 1024.0);
  std::printf("agent CPU while idle for 5 s:        %6lld ms\n", static_cast<long long>(idleCpu.count()));
  std::printf("agent resident before 64 MiB:        %6.1f MiB\n", beforeBig / 1024.0);
  std::printf("agent peak resident with 64 MiB:     %6.1f MiB   (target < 200 MiB)\n", peak / 1024.0);
  std::printf("agent resident after that message:   %6.1f MiB\n", afterRss / 1024.0);

  tunnel.reset();
  direct.reset();
  control.reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
