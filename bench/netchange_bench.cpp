// How soon the agent is online again after its network changes, measured on
// real links: the benchmark (as root) takes a network namespace of its own to
// play the relay's host, puts the agent in another one behind a veth pair,
// as a laptop behind its Wi-Fi, and serves the relay over wss on the link.
// Two things happen to the agent's side of the link:
//
// - gone: the link goes down for a while (each of the --away seconds) and
//   comes back, and meanwhile the relay lets the connection go, as a relay
//   does after its own limit (and a NAT forgets the flow); measured is the
//   time from the return until status.json says "online" on a new control
//   connection.
// - moved: the interface's address changes (the old one removed, a new one
//   added, as on another Wi-Fi) under a live control connection, whose
//   packets then vanish both ways; measured is the time from the change until
//   the agent is online on a new connection.
//
//   netchange_bench [--away 30,45,60,75,90,105,120] [--moves 5] [--up 65] [--keep] [agent-program]
//
// The agent runs with the product's delays (the back-off's 2-64 s waits, the
// 40 s idle limit); another agent program, an older build say, is measured
// the same way. Before each change the connection has been up --up seconds:
// by default longer than the 60 s after which the waits start over, as for a
// laptop that has been on its network a while, so no run inherits the waits
// of the one before. Nothing is left behind: the namespaces and the link end with
// the benchmark, and its folder (the agent's log among its files) is removed
// unless --keep says otherwise.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_certificate.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/relay_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tvx::testserver::ChildProcess;
using tvx::testserver::RelayServer;

namespace {

constexpr const char* relayAddress = "10.77.0.1";
// The agent's address takes turns between these two on every move.
constexpr const char* agentAddresses[] = {"10.77.0.2", "10.77.0.3"};

// Started programs: exit() runs no destructor of main's, so die() ends them.
std::vector<pid_t> started;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "netchange_bench: %s\n", why.c_str());
  for (pid_t pid : started) ::kill(pid, SIGKILL);
  std::exit(1);
}

// Runs a command line through the shell; dies when it fails.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

std::string tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tvx-netchange-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("no temporary folder");
  return tmpl;
}

std::vector<int> secondsList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

double secondsSince(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The agent, in a namespace of its own behind the veth pair.
class AgentHost {
 public:
  explicit AgentHost(const fs::path& home)
      : holder_({"unshare", "-n", "sleep", "1000000"}, {}, home / "holder.log"), pid_(std::to_string(holder_.pid())) {
    started.push_back(holder_.pid());
    std::this_thread::sleep_for(200ms);  // unshare has made the namespace and runs sleep
    run("ip link add tvx-relay type veth peer name tvx-agent");
    run("ip link set tvx-agent netns " + pid_);
    run("ip addr add " + std::string(relayAddress) + "/24 dev tvx-relay && ip link set tvx-relay up");
    inside("ip link set lo up && ip addr add " + std::string(agentAddresses[0]) +
           "/24 dev tvx-agent && ip link set tvx-agent up");
  }

  // A command line run inside the agent's namespace.
  void inside(const std::string& command) const { run("nsenter -t " + pid_ + " -n sh -c '" + command + "'"); }
  // argv run inside the agent's namespace.
  std::vector<std::string> within(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "-t", pid_, "-n", "--"});
    return argv;
  }

 private:
  ChildProcess holder_;
  std::string pid_;
};

class Bench {
 public:
  Bench(const fs::path& home, const std::string& agentProgram, std::chrono::seconds up)
      : home_(home), host_(home), up_(up) {
    std::string error;
    certificate_ = tvx::bench::makeRelayCertificate(home, relayAddress, error);
    if (!certificate_) die("openssl could not make a certificate: " + error);
    relay_ = std::make_unique<RelayServer>(0, certificate_, relayAddress);
    relay_->greetWith(R"({"op":"hello"})");
    std::ofstream(home / "device.json") << R"({"token":"bench","relay":")" << relay_->url()
                                        << R"(","name":"bench"})";
    agent_ = std::make_unique<ChildProcess>(
        host_.within({agentProgram, "run"}),
        ChildProcess::EnvChanges{{"TVX_HOME", home.string()},
                                 {"TVX_NO_UPDATE", "1"},
                                 {"TVX_NODIALOG", "1"},
                                 {"TVX_PARENT", std::nullopt},
                                 {"SSL_CERT_FILE", certificate_->certificate}},
        home / "agent.log");
    started.push_back(agent_->pid());
    if (!onlineAgain(60s)) die("the agent did not come online: " + agent_->output());
  }

  // The network gone for `away`, then back: seconds until online again.
  double gone(std::chrono::seconds away) {
    host_.inside("ip link set tvx-agent down");
    held_.back()->drop();  // the relay's side; the agent hears of it only when it sends again
    std::this_thread::sleep_for(away);
    host_.inside("ip link set tvx-agent up");
    const auto back = Clock::now();
    if (!onlineAgain(200s)) die("not online again: " + agent_->output());
    return secondsSince(back);
  }

  // The address changed under a live connection: seconds until online again.
  double moved() {
    const std::string from = agentAddresses[moves_ % 2], to = agentAddresses[(moves_ + 1) % 2];
    ++moves_;
    const auto changed = Clock::now();
    host_.inside("ip addr del " + from + "/24 dev tvx-agent && ip addr add " + to + "/24 dev tvx-agent");
    if (!onlineAgain(200s)) die("not online again: " + agent_->output());
    return secondsSince(changed);
  }

  // Between runs: the connection stays up a while, as it would; connections
  // the relay took meanwhile are not the next run's.
  void rest() {
    std::this_thread::sleep_for(up_);
    while (auto extra = relay_->nextControl(0ms)) held_.push_back(std::move(extra));
  }

 private:
  // A new control connection (greeted by the relay) and "online" in
  // status.json, within limit.
  bool onlineAgain(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    auto control = relay_->nextControl(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!control) return false;
    held_.push_back(std::move(control));
    while (Clock::now() < until) {
      if (state() == "online") return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string state() const {
    std::ifstream in(home_ / "status.json");
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    return doc.is_object() ? doc.value("state", "") : "";
  }

  fs::path home_;
  AgentHost host_;
  std::chrono::seconds up_;
  std::optional<RelayServer::Tls> certificate_;
  std::unique_ptr<RelayServer> relay_;
  std::unique_ptr<ChildProcess> agent_;
  // The relay's side of every control connection: a peer let go cuts its own.
  std::vector<std::shared_ptr<tvx::testserver::WsPeer>> held_;
  int moves_ = 0;
};

std::string figures(std::vector<double> values) {
  std::string out;
  char text[32];
  for (double v : values) {
    std::snprintf(text, sizeof text, "%s%.2f", out.empty() ? "" : ", ", v);
    out += text;
  }
  std::sort(values.begin(), values.end());
  std::snprintf(text, sizeof text, " s (max %.2f s)", values.empty() ? 0.0 : values.back());
  return out + text;
}

}  // namespace

int main(int argc, char** argv) {
  if (::getuid() != 0) die("needs root (network namespaces and a veth pair)");
  // The relay's host is a namespace of this benchmark's own: run again inside one.
  if (std::getenv("TVX_NETCHANGE_HOST") == nullptr) {
    std::vector<char*> again = {const_cast<char*>("unshare"), const_cast<char*>("-n"), const_cast<char*>("env"),
                                const_cast<char*>("TVX_NETCHANGE_HOST=1")};
    for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
    again.push_back(nullptr);
    ::execvp("unshare", again.data());
    die("cannot run unshare");
  }
  std::vector<int> away = {30, 45, 60, 75, 90, 105, 120};  // never empty
  int moves = 5;
  int up = 65;
  bool keep = false;
  std::string agentProgram = TVX_AGENT_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--away" && i + 1 < argc) {
      away = secondsList(argv[++i]);
      if (away.empty()) die("--away: no seconds");
    } else if (word == "--moves" && i + 1 < argc) {
      moves = std::atoi(argv[++i]);
    } else if (word == "--up" && i + 1 < argc) {
      up = std::atoi(argv[++i]);
    } else if (word == "--keep") {
      keep = true;
    } else {
      agentProgram = word;
    }
  }
  run("ip link set lo up");
  const fs::path home = tempDir();
  auto bench = std::make_unique<Bench>(home, agentProgram, std::chrono::seconds(up));
  std::printf("agent: %s\nfolder: %s\n", agentProgram.c_str(), home.c_str());

  std::vector<double> moved;
  for (int i = 0; i < moves; ++i) {
    bench->rest();
    moved.push_back(bench->moved());
    std::printf("address changed under the connection: online again after %.2f s\n", moved.back());
    std::fflush(stdout);
  }
  std::vector<double> gone;
  for (int seconds : away) {
    bench->rest();
    gone.push_back(bench->gone(std::chrono::seconds(seconds)));
    std::printf("network gone %d s: online again %.2f s after its return\n", seconds, gone.back());
    std::fflush(stdout);
  }
  std::printf("\n");
  if (moves > 0) std::printf("moved (%d runs): %s\n", moves, figures(moved).c_str());
  std::printf("gone %d-%d s (%zu runs): %s\n", *std::min_element(away.begin(), away.end()),
              *std::max_element(away.begin(), away.end()), away.size(), figures(gone).c_str());
  bench.reset();  // the agent ends first
  std::error_code ignored;
  if (!keep) fs::remove_all(home, ignored);
  return 0;
}
