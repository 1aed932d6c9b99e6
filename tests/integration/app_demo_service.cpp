// A stand-in service for trying the terminal application by hand: a pairing API
// that accepts any code and a relay that greets every agent and grants each pause
// or resume request it forwards. Prints the TVX_API value to start the app with;
// runs until its input ends (Ctrl-D) or it is interrupted.
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/testserver/http_server.hpp"
#include "tools/testserver/relay_server.hpp"

using namespace std::chrono_literals;
using tvx::testserver::CannedReply;
using tvx::testserver::HttpServer;
using tvx::testserver::RecordedRequest;
using tvx::testserver::RelayServer;
using tvx::testserver::WsPeer;

namespace {

// Answers the agent's set_paused requests as the real relay would.
void serve(std::shared_ptr<WsPeer> agent) {
  while (!agent->closed()) {
    auto message = agent->receive(1s);
    if (!message) continue;
    const auto json = nlohmann::json::parse(message->data, nullptr, false);
    if (!json.is_object() || json.value("op", "") != "set_paused") continue;
    const bool paused = json.value("paused", false);
    std::cout << "relay: " << (paused ? "pause" : "resume") << " granted" << std::endl;
    agent->send(paused ? R"({"op":"paused"})" : R"({"op":"resumed"})");
  }
}

}  // namespace

int main() {
  RelayServer relay;
  relay.greetWith(R"({"op":"hello","paused":false})");
  HttpServer pairing([&](const RecordedRequest& request) {
    CannedReply reply;
    std::cout << "pairing: " << request.method << " " << request.target << " " << request.body << std::endl;
    reply.body = nlohmann::json{{"token", "demo-token"}, {"relay", relay.url()}}.dump();
    return reply;
  });
  std::cout << "TVX_API=" << pairing.url() << "\nrelay " << relay.url() << "\n(Ctrl-D ends the service)" << std::endl;

  std::thread([&relay] {
    for (;;) {
      if (auto agent = relay.nextControl(1h)) {
        std::cout << "relay: agent connected" << std::endl;
        std::thread(serve, std::move(agent)).detach();
      }
    }
  }).detach();

  for (std::string line; std::getline(std::cin, line);) {
  }
  std::_Exit(0);  // the detached threads still use the servers
}
