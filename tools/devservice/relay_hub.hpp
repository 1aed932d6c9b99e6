// The local service's relay: on top of the scripted RelayServer it checks
// device tokens, greets agents and follows their messages, and opens one
// session per assistant connection on /assistant, bridged to the agent's data
// connection /data/<cid>. Its state lives on the relay's io thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tools/devservice/registry.hpp"
#include "tools/testserver/relay_server.hpp"

namespace tvx::devservice {

struct HubOptions {
  // How long an assistant waits for the agent's data connection (the agent may
  // have to start its browser first).
  std::chrono::milliseconds openTimeout = std::chrono::seconds(60);
};

struct HubState {
  struct Agent {
    std::string device;
    std::string name;
    std::string version;  // X-Agent-Version
    bool chrome = false;  // from its last "status"
  };
  std::vector<Agent> agents;   // control connections open now, oldest first
  std::size_t sessionsOpen = 0;     // bridged now
  std::size_t sessionsPending = 0;  // waiting for the agent's data connection
  std::size_t sessionsTotal = 0;    // since start
};

class RelayHub {
 public:
  // Installs the hooks on relay. Both relay and registry outlive the hub's use;
  // the hub's work ends when the relay stops.
  RelayHub(testserver::RelayServer& relay, Registry& registry, HubOptions options = {});
  ~RelayHub();
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  std::string assistantUrl() const;  // "ws://127.0.0.1:<port>/assistant"

  // From any thread. Sets the device's paused flag and tells its agents
  // ("paused" or "resumed"). False for an unknown device.
  bool setPaused(const std::string& device, bool paused);
  // Revokes the device's token and tells its agents: "bye", or the close code
  // 4401 when closeFrame is set. False for an unknown device.
  bool unpair(const std::string& device, bool closeFrame);
  HubState state() const;
  // Close frames (1001) to every agent and assistant; returns after a short grace.
  void goAway();

  struct State;

 private:
  testserver::RelayServer& relay_;
  std::shared_ptr<State> state_;
};

}  // namespace tvx::devservice
