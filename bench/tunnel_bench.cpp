// Tunnel benchmark: the same WebSocket traffic, side by side in one run, to an
// echo endpoint in a process of its own (the browser's stand-in) by four
// paths: direct; through byte_forwarder, which only copies bytes and adds the
// same two loopback legs as the tunnel (the limit of this design); through
// asio_forwarder, the same copy done with the agent's I/O library and
// threading (the limit of the agent's stack); and through the agent's tunnel
// (relay data connection -> agent -> endpoint). Reports the agent's (and the
// Asio forwarder's) extra latency and throughput as ratios of the
// forwarder's, the agent's memory idle, with a tunnel open after large
// messages and at the peak of a 64 MiB message, and a hundred tunnels
// carrying traffic at once. Numbers and ratios only: it does not pass or fail.
//
// With --tls the relay leg is wss, as in production: the relay serves TLS
// with a certificate made for the run (the agent trusts it through
// SSL_CERT_FILE), the yardstick is tls_forwarder, which terminates TLS and
// copies the plain bytes on (the limit of that path), and the plain byte
// forwarder stays beside it to show what TLS costs a forwarder. It also
// measures the agent's CPU for a session's setup with the data dial's TLS
// session resumed and with a full handshake (the relay refusing tickets),
// and counts the relay's handshakes of each kind.
//
//   tunnel_bench [--tls] [round-trips [agent-program]]
//
// The agent program defaults to the one built beside it; another build (an
// older commit's, say) can be measured against the same yardsticks.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/relay_certificate.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/relay_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tvx::testserver::ChildProcess;
using tvx::testserver::RelayServer;
using tvx::testserver::WsPeer;

namespace {

// The programs this benchmark started: exit() runs no destructor of main's,
// so die() ends them itself.
std::vector<pid_t> started;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tunnel_bench: %s\n", why.c_str());
  for (pid_t pid : started) ::kill(pid, SIGKILL);
  std::exit(1);
}

constexpr int kPaths = 4;
// Plain: the byte forwarder is the yardstick and the Asio forwarder the
// second; with --tls the TLS forwarder is the yardstick and the plain byte
// forwarder the second.
std::array<const char*, kPaths> kNames = {"direct", "forwarder", "Asio forwarder", "agent"};
enum { kDirect, kForwarder, kAsio, kAgent };
using Peers = std::array<std::shared_ptr<WsPeer>, kPaths>;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A DevTools command the agent's guard passes on (a script to evaluate) of
// size bytes (at least its frame, about 70): the tunnel judges every relay
// message, so the traffic is commands, as an assistant's is.
std::string command(std::size_t size, char filler = 'x') {
  const std::string head = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":")", tail = R"("}})";
  return head + std::string(size > head.size() + tail.size() ? size - head.size() - tail.size() : 0, filler) + tail;
}

// A small command that the endpoint answers with size bytes (a script
// "answer N"), as a browser answers a screenshot or a page's HTML.
std::string askingFor(std::size_t size) {
  return R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"answer )" + std::to_string(size) + R"("}})";
}

double oneTrip(WsPeer& peer, const std::string& message) {
  const auto start = Clock::now();
  peer.send(message);
  auto echoed = peer.receive(10s);
  if (!echoed || echoed->data.size() != message.size()) die("a round trip failed");
  return micros(Clock::now() - start);
}

// A measure per path, and the agent's and the Asio forwarder's figures
// against the forwarder's taken round by round: a round runs the paths back
// to back, so a burst of other work on the machine hits all of them alike.
struct Compared {
  std::array<double, kPaths> median{};
  std::array<std::vector<double>, kPaths> ratios;  // per path, one per round, sorted
  double ratio(int path) const { return ratios[path][ratios[path].size() / 2]; }
};

using PerPath = std::array<std::vector<double>, kPaths>;

Compared compare(const PerPath& t, PerPath ratios) {
  Compared c;
  for (int p = 0; p < kPaths; ++p) {
    c.median[p] = median(t[p]);
    std::sort(ratios[p].begin(), ratios[p].end());
  }
  c.ratios = std::move(ratios);
  return c;
}

// Round trips of one text message at a time, the paths taking turns (each
// going first in turn). A round is `block` trips per path; its ratios are
// the agent's and the Asio forwarder's extra latency over direct against the
// forwarder's, from the round's medians.
Compared roundTrips(const Peers& peers, int count, std::size_t size, int block = 250) {
  const std::string message = command(size, 'r');
  PerPath t, round, ratios;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < kPaths; ++k) {
      const int p = (i + k) % kPaths;
      const double us = oneTrip(*peers[p], message);
      t[p].push_back(us);
      round[p].push_back(us);
    }
    if (round[0].size() == static_cast<std::size_t>(block) || i + 1 == count) {
      const double d = median(round[kDirect]);
      for (int p : {kAsio, kAgent})
        ratios[p].push_back((median(round[p]) - d) / (median(round[kForwarder]) - d));
      round = {};
    }
  }
  return compare(t, std::move(ratios));
}

// What a throughput run sends: a command of size bytes that comes back as
// it is (an echo), or a small command that the endpoint answers with size
// bytes (the shape of most DevTools traffic: small commands, large answers).
enum class Traffic { echo, answer };

// Throughput in MiB/s of the size bytes that come back: count binary
// messages, inFlight of them under way at a time.
double exchangeOnce(WsPeer& peer, int count, std::size_t size, int inFlight, Traffic traffic) {
  const std::string message = traffic == Traffic::echo ? command(size, 'p') : askingFor(size);
  const auto start = Clock::now();
  int sent = 0;
  for (; sent < inFlight && sent < count; ++sent) peer.sendBinary(message);
  for (int got = 0; got < count; ++got) {
    auto back = peer.receive(120s);
    if (!back || back->data.size() != size || !back->binary) die("an answer did not come back whole");
    if (sent < count) peer.sendBinary(message), ++sent;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(count) * static_cast<double>(size) / (1024.0 * 1024.0) / seconds;
}

// Rounds of one run per path, the paths taking turns; a round's ratios are
// the agent's and the Asio forwarder's throughput over the forwarder's.
Compared throughput(const Peers& peers, int runs, int count, std::size_t size, int inFlight,
                    Traffic traffic = Traffic::echo) {
  PerPath t, ratios;
  for (int r = 0; r < runs; ++r) {
    std::array<double, kPaths> once{};
    for (int k = 0; k < kPaths; ++k) {
      const int p = (r + k) % kPaths;
      once[p] = exchangeOnce(*peers[p], count, size, inFlight, traffic);
      t[p].push_back(once[p]);
    }
    for (int p : {kAsio, kAgent}) ratios[p].push_back(once[p] / once[kForwarder]);
  }
  return compare(t, std::move(ratios));
}

// CPU time of every thread of a process, in nanoseconds (schedstat counts
// finer than the clock ticks of /proc/<pid>/stat).
double cpuNanos(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

std::string tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tvx-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("no temporary folder");
  return tmpl;
}

// The echo endpoint's WebSocket address from the DevToolsActivePort it wrote.
std::string endpointUrl(const fs::path& profile) {
  for (int i = 0; i < 500; ++i) {
    const std::string port = slurp(profile / "DevToolsActivePort");
    const auto nl = port.find('\n');
    const auto end = nl == std::string::npos ? nl : port.find('\n', nl + 1);
    if (end != std::string::npos)
      return "ws://127.0.0.1:" + port.substr(0, nl) + port.substr(nl + 1, end - nl - 1);
    std::this_thread::sleep_for(10ms);
  }
  die("the echo endpoint did not start");
}

// Notes a forwarder this benchmark started, so that die() ends it too, and
// returns the port it says it listens on.
std::string listeningPort(ChildProcess& forwarder) {
  started.push_back(forwarder.pid());
  if (!forwarder.waitForOutput("listening ")) die("a forwarder did not start: " + forwarder.output());
  return forwarder.output().substr(10, forwarder.output().find('\n') - 10);
}

// "0.81-1.12": the lowest and highest round's ratio of a path.
std::string spread(const Compared& c, int path) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f-%.2f", c.ratios[path].front(), c.ratios[path].back());
  return text;
}

struct Memory {
  long rss = 0, anon = 0;
  static Memory of(const ChildProcess& p) { return {p.residentKiB(), p.anonymousKiB()}; }
};

struct Many {
  int tunnels = 0;
  long threadsBefore = 0, threadsMost = 0;
  Memory before, after;
  double seconds = 0;
};

// count more tunnels, each carrying rounds of a 16 KiB and a 200-byte message
// at the same time as all the others; the agent's threads sampled throughout.
Many manyTunnels(ChildProcess& agent, RelayServer& relay, WsPeer& control, int count, int rounds) {
  Many m;
  m.threadsBefore = m.threadsMost = agent.threads();
  m.before = Memory::of(agent);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      m.threadsMost = std::max(m.threadsMost, agent.threads());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::shared_ptr<WsPeer>> peers;
  for (int i = 0; i < count; ++i) control.send(R"({"op":"open","cid":"many)" + std::to_string(i) + R"("})");
  // An agent with a lower session cap refuses some and drops the rest: they
  // are left out.
  for (int i = 0; i < count; ++i) {
    auto p = relay.nextData(10s);
    if (!p) break;
    peers.push_back(std::move(p));
  }
  std::this_thread::sleep_for(300ms);
  std::erase_if(peers, [](const auto& p) { return p->closed(); });
  m.tunnels = static_cast<int>(peers.size());
  const std::string big = command(16 << 10, 'b'), small = command(200, 's');
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : peers) p->sendBinary(big), p->send(small);
    for (auto& p : peers) {
      auto a = p->receive(30s), b = p->receive(30s);
      if (!a || !b || a->data.size() != big.size() || b->data != small) die("a tunnel of many lost a message");
    }
  }
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(200ms);
  m.after = Memory::of(agent);
  done = true;
  sampler.join();
  for (auto& p : peers) p.reset();
  return m;
}

// The agent's CPU time per session set up and ended: "open", the data
// dial, the browser's connection, one message each way, the end. Rounds of
// count sessions; over TLS each round runs once with the relay resuming TLS
// sessions and once refusing them, taking turns. Microseconds, per round.
struct SetupCpu {
  std::vector<double> plain, resumed, full;
};

SetupCpu setupCpu(ChildProcess& agent, RelayServer& relay, WsPeer& control, bool tls, int rounds, int count) {
  SetupCpu cpu;
  int id = 0;
  auto sessions = [&] {
    const double start = cpuNanos(agent.pid());
    for (int i = 0; i < count; ++i) {
      control.send(R"({"op":"open","cid":"setup)" + std::to_string(id++) + R"("})");
      auto peer = relay.nextData(10s);
      if (!peer) die("a session did not open: " + agent.output());
      const std::string ping = command(0);
      peer->send(ping);
      if (auto echoed = peer->receive(10s); !echoed || echoed->data != ping) die("a new session did not echo");
      peer.reset();
    }
    std::this_thread::sleep_for(100ms);  // the last session's end
    return (cpuNanos(agent.pid()) - start) / 1000.0 / count;
  };
  for (int r = 0; r < rounds; ++r) {
    if (!tls) {
      cpu.plain.push_back(sessions());
      continue;
    }
    for (const bool resume : {r % 2 == 0, r % 2 != 0}) {
      relay.resumeSessions(resume);
      (resume ? cpu.resumed : cpu.full).push_back(sessions());
    }
  }
  relay.resumeSessions(true);
  return cpu;
}

// A certificate for 127.0.0.1 that the agent is told to trust.
RelayServer::Tls makeCertificate(const fs::path& home) {
  std::string error;
  auto made = tvx::bench::makeRelayCertificate(home, "127.0.0.1", error);
  if (!made) die("openssl could not make a certificate: " + error);
  return *made;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tls = argc > 1 && std::string(argv[1]) == "--tls";
  if (tls) --argc, ++argv;
  const int trips = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string agentProgram = argc > 2 ? argv[2] : TVX_AGENT_BINARY;
  const fs::path home = tempDir();
  if (tls) kNames = {"direct", "TLS forwarder", "forwarder", "agent"};
  const std::optional<RelayServer::Tls> certificate =
      tls ? std::optional(makeCertificate(home)) : std::nullopt;

  ChildProcess endpoint({TVX_ECHO_ENDPOINT, "--user-data-dir=" + (home / "Chrome").string()}, {}, home / "echo.log");
  started.push_back(endpoint.pid());
  const std::string echoUrl = endpointUrl(home / "Chrome");
  const std::string echoPort = echoUrl.substr(15, echoUrl.find('/', 15) - 15);
  // The yardstick (kForwarder) and the second forwarder (kAsio).
  ChildProcess forwarder(tls ? std::vector<std::string>{TVX_TLS_FORWARDER, echoPort, certificate->certificate,
                                                        certificate->key}
                             : std::vector<std::string>{TVX_BYTE_FORWARDER, echoPort},
                         {}, home / "forwarder.log");
  const std::string fwdPort = listeningPort(forwarder);
  ChildProcess asioForwarder(tls ? std::vector<std::string>{TVX_BYTE_FORWARDER, echoPort}
                                 : std::vector<std::string>{TVX_ASIO_FORWARDER, echoPort},
                             {}, home / "asio-forwarder.log");
  const std::string asioPort = listeningPort(asioForwarder);

  RelayServer relay(0, certificate);
  std::ofstream(home / "device.json") << R"({"token":"bench","relay":")" << relay.url()
                                      << R"(","name":"bench"})";
  ChildProcess::EnvChanges agentEnv = {{"TVX_HOME", home.string()}, {"TVX_NO_UPDATE", "1"}, {"TVX_NODIALOG", "1"},
                                       {"TVX_PARENT", std::nullopt}};
  if (tls) agentEnv.emplace_back("SSL_CERT_FILE", certificate->certificate);
  ChildProcess agent({agentProgram, "run"}, agentEnv, home / "agent.log");
  started.push_back(agent.pid());
  auto control = relay.nextControl();
  if (!control) die("the agent did not connect: " + agent.output());
  control->send(R"({"op":"hello"})");

  // Idle and connected: memory, and CPU over a stretch without sessions.
  std::this_thread::sleep_for(1s);
  const auto cpuBefore = agent.cpuTime();
  std::this_thread::sleep_for(5s);
  const auto idleCpu = agent.cpuTime() - cpuBefore;
  const Memory idle = Memory::of(agent);
  const long idlePss = agent.proportionalKiB(), idleThreads = agent.threads();

  control->send(R"({"op":"open","cid":"bench"})");
  Peers peers;
  peers[kAgent] = relay.nextData(30s);
  peers[kDirect] = WsPeer::connect(echoUrl);
  const std::string echoPath = echoUrl.substr(echoUrl.find('/', 15));
  peers[kForwarder] = WsPeer::connect((tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + fwdPort + echoPath);
  peers[kAsio] = WsPeer::connect("ws://127.0.0.1:" + asioPort + echoPath);
  for (int p = 0; p < kPaths; ++p)
    if (!peers[p]) die(std::string("no connection by the path ") + kNames[p] + ": " + agent.output());

  // CPU time of the programs on the paths between the peers and the endpoint.
  std::array<pid_t, kPaths> middle{0, forwarder.pid(), asioForwarder.pid(), agent.pid()};
  auto cpuNow = [&] {
    std::array<double, kPaths> ns{};
    for (int p = kForwarder; p < kPaths; ++p) ns[p] = cpuNanos(middle[p]);
    return ns;
  };
  roundTrips(peers, 300, 200);  // warm-up
  auto cpuStart = cpuNow();
  const Compared rt = roundTrips(peers, trips, 200);
  std::array<double, kPaths> tripCpu{}, mibCpu{};  // us per round trip, ms per MiB
  for (auto cpuEnd = cpuNow(); int p : {kForwarder, kAsio, kAgent}) tripCpu[p] = (cpuEnd[p] - cpuStart[p]) / 1000.0 / trips;
  // Large answers to small commands, as most DevTools traffic is: the
  // browser's side streamed, commands judged.
  cpuStart = cpuNow();
  const Compared ans1 = throughput(peers, 9, 16, 1 << 20, 4, Traffic::answer);
  const Compared ans16 = throughput(peers, 5, 4, 16 << 20, 2, Traffic::answer);
  const double answeredMiB = 9 * 16 + 5 * 4 * 16;  // per path
  for (auto cpuEnd = cpuNow(); int p : {kForwarder, kAsio, kAgent}) mibCpu[p] = (cpuEnd[p] - cpuStart[p]) / 1e6 / answeredMiB;
  // Large commands, echoed: each read whole and judged on its way in.
  std::array<double, kPaths> commandCpu{};
  cpuStart = cpuNow();
  const Compared mib1 = throughput(peers, 9, 16, 1 << 20, 4);
  const Compared mib16 = throughput(peers, 5, 4, 16 << 20, 2);
  const double carriedMiB = 2.0 * (9 * 16 + 5 * 4 * 16);  // each way, per path
  for (auto cpuEnd = cpuNow(); int p : {kForwarder, kAsio, kAgent})
    commandCpu[p] = (cpuEnd[p] - cpuStart[p]) / 1e6 / carriedMiB;

  std::this_thread::sleep_for(300ms);
  const Memory afterLarge = Memory::of(agent);
  agent.resetPeak();
  // A 64 MiB answer streams through; a 64 MiB command is held whole while it is judged.
  peers[kAgent]->sendBinary(askingFor(64u << 20));
  auto big = peers[kAgent]->receive(120s);
  if (!big || big->data.size() != (64u << 20)) die("the 64 MiB answer did not come back");
  big.reset();
  const long peak = agent.peakResidentKiB();
  std::this_thread::sleep_for(300ms);
  agent.resetPeak();
  peers[kAgent]->sendBinary(command(64u << 20, 'm'));
  big = peers[kAgent]->receive(120s);
  if (!big || big->data.size() != (64u << 20)) die("the 64 MiB command did not come back");
  big.reset();
  const long commandPeak = agent.peakResidentKiB();
  std::this_thread::sleep_for(300ms);
  const Memory afterBig = Memory::of(agent);

  const Many many = manyTunnels(agent, relay, *control, 100, 20);
  const SetupCpu setup = setupCpu(agent, relay, *control, tls, 6, 20);

  if (tls)
    std::printf("tunnel benchmark over wss: direct, TLS forwarder, byte forwarder and agent to one echo endpoint, paths taking turns\n");
  else
    std::printf("tunnel benchmark: direct, byte forwarder, Asio forwarder and agent to one echo endpoint, paths taking turns\n");
  std::printf("(%d round trips of 200 bytes per path; throughput: MiB/s of what comes back; medians, ratios the median round's)\n\n",
              trips);
  if (tls)
    std::printf("%-32s %12s %12s %12s %12s %9s %9s\n", "", "direct", "TLS fwd", "byte fwd", "agent", "byte/TLS",
                "agent/TLS");
  else
    std::printf("%-32s %12s %12s %12s %12s %9s %9s\n", "", "direct", "forwarder", "Asio fwd", "agent", "Asio/fwd",
                "agent/fwd");
  const auto& m = rt.median;
  std::printf("%-32s %9.1f us %9.1f us %9.1f us %9.1f us\n", "round trip, 200 B text", m[kDirect], m[kForwarder],
              m[kAsio], m[kAgent]);
  auto extra = [&](int p) { return m[p] - m[kDirect]; };
  std::printf("%-32s %12s %9.1f us %9.1f us %9.1f us %8.2fx %8.2fx   (agent: target <= 1.15x)\n",
              "  extra over direct", "", extra(kForwarder), extra(kAsio), extra(kAgent),
              extra(kAsio) / extra(kForwarder), extra(kAgent) / extra(kForwarder));
  std::printf("%-32s %64s %9s\n", "  rounds of 250 trips: ratio", spread(rt, kAsio).c_str(), spread(rt, kAgent).c_str());
  std::printf("%-32s %12s %9.1f us %9.1f us %9.1f us %8.2fx %8.2fx\n", "  CPU per round trip", "", tripCpu[kForwarder],
              tripCpu[kAsio], tripCpu[kAgent], tripCpu[kAsio] / tripCpu[kForwarder],
              tripCpu[kAgent] / tripCpu[kForwarder]);
  const auto rows = [&](std::initializer_list<std::tuple<const char*, const Compared*, double>> list) {
    for (const auto& [name, c, target] : list) {
      std::printf("%-32s %6.0f MiB/s %6.0f MiB/s %6.0f MiB/s %6.0f MiB/s %9.2f %9.2f", name, c->median[kDirect],
                  c->median[kForwarder], c->median[kAsio], c->median[kAgent], c->ratio(kAsio), c->ratio(kAgent));
      if (target > 0) std::printf("   (agent: target >= %.2f)", target);
      std::printf("\n%-32s %64s %9s\n", "  rounds: ratio", spread(*c, kAsio).c_str(), spread(*c, kAgent).c_str());
    }
  };
  const auto cpuRow = [&](const char* name, const std::array<double, kPaths>& cpu, const char* target) {
    std::printf("%-32s %12s %9.2f ms %9.2f ms %9.2f ms %8.2fx %8.2fx%s\n", name, "", cpu[kForwarder], cpu[kAsio],
                cpu[kAgent], cpu[kAsio] / cpu[kForwarder], cpu[kAgent] / cpu[kForwarder], target);
  };
  rows({{"1 MiB answers, 4 in flight", &ans1, tls ? 0.9 : 0.95}, {"16 MiB answers, 2 in flight", &ans16, 0.9}});
  cpuRow("CPU per MiB answered", mibCpu, tls ? "   (agent: target <= 1.25x)" : "");
  rows({{"echo, 1 MiB commands, 4 in flight", &mib1, 0}, {"echo, 16 MiB commands, 2 in fl.", &mib16, 0}});
  cpuRow("CPU per MiB of command echoes", commandCpu, "");
  std::printf("\nagent memory (resident / anonymous, MiB)\n");
  std::printf("  idle and connected:                    %6.1f / %4.1f   (PSS %.1f; CPU idle 5 s: %lld ms)\n",
              mib(idle.rss), mib(idle.anon), mib(idlePss), static_cast<long long>(idleCpu.count()));
  std::printf("  tunnel open after 1 and 16 MiB traffic: %5.1f / %4.1f   (%+.1f over idle; target within 4)\n",
              mib(afterLarge.rss), mib(afterLarge.anon), mib(afterLarge.rss - idle.rss));
  std::printf("  peak during a 64 MiB answer:           %6.1f          (target < 24)\n", mib(peak));
  std::printf("  peak during a 64 MiB command echoed:   %6.1f\n", mib(commandPeak));
  std::printf("  after it, tunnel still open:           %6.1f / %4.1f\n", mib(afterBig.rss), mib(afterBig.anon));

  std::printf("\n%d more tunnels at once, %d rounds of a 16 KiB and a 200 B message each (%.2f s)\n", many.tunnels,
              20, many.seconds);
  std::printf("  agent threads: %ld idle, %ld before, at most %ld during\n", idleThreads, many.threadsBefore,
              many.threadsMost);
  std::printf("  per tunnel: %.0f KiB resident, %.0f KiB anonymous   (target < 1024 KiB)\n",
              static_cast<double>(many.after.rss - many.before.rss) / many.tunnels,
              static_cast<double>(many.after.anon - many.before.anon) / many.tunnels);

  auto line = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("  %-26s %7.0f us   (rounds %.0f-%.0f)\n", what, median(v), v.front(), v.back());
  };
  std::printf("\nagent CPU per session (open, data dial, browser connection, one echo, end), 20 sessions a round\n");
  if (!tls) line("data dial, plain ws:", setup.plain);
  if (tls) {
    line("data dial resumed:", setup.resumed);
    line("data dial, full handshake:", setup.full);
    std::vector<double> saved;
    for (std::size_t r = 0; r < setup.resumed.size(); ++r) saved.push_back(setup.full[r] - setup.resumed[r]);
    line("saved by resuming:", saved);
    const auto shakes = relay.handshakes();
    const int fullDials = static_cast<int>(setup.full.size()) * 20;
    std::printf("  relay's TLS handshakes: %d full, %d resumed; with resumption on, %d of %d data dials resumed\n",
                shakes.full, shakes.resumed, shakes.resumed, shakes.resumed + shakes.full - 1 - fullDials);
  }

  peers = {};
  control.reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
