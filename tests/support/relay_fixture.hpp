// Shared pieces of the relay link's tests: a sandboxed agent with a device
// record pointing at a test relay, short delays, and helpers to read
// status.json and the stand-in browser program's traces. A fixture declares
// its relay::Link after the sandbox and before the servers the link talks
// to: the servers end first, which ends the link's tasks, and the link's end
// waits for them before the sandbox's process object goes.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/relay/link.hpp"
#include "agent/timings.hpp"
#include "tests/support/sandbox.hpp"
#include "tools/testserver/relay_server.hpp"

namespace tvx::test {

using namespace std::chrono_literals;

inline nlohmann::json readStatus(const AgentSandbox& sandbox) {
  try {
    return nlohmann::json::parse(slurp(sandbox.support() / "status.json"));
  } catch (...) {
    return nlohmann::json::object();
  }
}

// A DevTools command the tunnel's guard passes (a script to evaluate), of
// exactly size bytes when that is more than its frame takes (about 70), tag
// inside the script; the fake browser echoes it.
inline std::string devtoolsCommand(int id, std::size_t size = 0, const std::string& tag = "") {
  const std::string head = R"({"id":)" + std::to_string(id) + R"(,"method":"Runtime.evaluate","params":{"expression":")" + tag;
  const std::string tail = R"("}})";
  const std::size_t frame = head.size() + tail.size();
  return head + std::string(size > frame ? size - frame : 0, 'a') + tail;
}

inline std::string deviceJson(const std::string& relay, const std::string& name = "Test Mac") {
  return nlohmann::json{{"token", "tok-123"}, {"relay", relay}, {"name", name}}.dump();
}

// Short delays for in-process tests, set on the test's own process object.
struct ShortTimings {
  explicit ShortTimings(Timings& t) {
    t.heartbeat = std::chrono::hours(1);
    t.handshakeTimeout = 2s;
    t.chromeStartWait = 2s;
    t.chromeProbeTimeout = 1s;
    t.closeTimeout = 1s;
    t.linkIdleTimeout = 10s;
  }
};

// A loopback TCP port that takes connections and never answers on them.
class MuteListener {
 public:
  MuteListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~MuteListener() { stop(); }
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }  // 0 when listening failed
  // Stops listening: connections to the port are refused from now on, and
  // an accept() waiting on fd() returns.
  void stop() {
    if (const int fd = fd_.exchange(-1); fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

 private:
  std::atomic<int> fd_;
  int port_ = 0;
};

// Ends the stand-in browser programs a test started in profile (the agent
// never stops its browser, so the test must).
inline void killFakeChrome(const std::filesystem::path& profile) {
  // A program started moments ago may not have written its id yet.
  if (std::filesystem::exists(profile / "fake-chrome-args"))
    eventually([&] { return !slurp(profile / "fake-chrome.pid").empty(); }, 5s);
  const std::string pid = slurp(profile / "fake-chrome.pid");
  if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
}

}  // namespace tvx::test
