// A scripted stand-in for the service's relay on 127.0.0.1: the control
// endpoint /agent and the data endpoints /data/<cid>. Each handshake is
// recorded and answered as the test scripts it (upgrade, an HTTP status,
// silence, a dropped connection); upgraded connections are handed out as
// WsPeer handles to drive. Grows into the local service's relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/testserver/http_server.hpp"
#include "tools/testserver/ws_peer.hpp"

namespace tvx::testserver {

class RelayServer {
 public:
  struct Answer {
    enum Kind { upgrade, status, silent, drop };
    Kind kind = upgrade;
    int httpStatus = 0;  // for status
    std::string body;         // for status: the response body (empty: a fixed text)
    std::string contentType;  // for status: its Content-Type, when set
    static Answer Upgrade() { return {}; }
    static Answer Status(int code) { return {status, code, {}, {}}; }
    static Answer Silent() { return {silent, 0, {}, {}}; }
    static Answer Drop() { return {drop, 0, {}, {}}; }
    static Answer Reply(int code, std::string body, std::string type = "application/json") {
      return {status, code, std::move(body), std::move(type)};
    }
  };

  // A certificate chain and its key, PEM files: the relay serves wss with them.
  struct Tls {
    std::string certificate, key;
  };

  // Listens on address (an IPv4 address of this machine; 127.0.0.1 unless a
  // benchmark gives its relay a link of its own) at port (0: any free port);
  // with tls, speaks TLS on every connection, issuing TLS 1.3 session tickets
  // and taking them.
  explicit RelayServer(std::uint16_t port = 0, std::optional<Tls> tls = std::nullopt,
                       std::string address = "127.0.0.1");
  // Stops listening and cuts every connection it accepted. Peers handed out
  // stay usable as handles (their connections are cut).
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "ws://<address>:<port>" (wss with TLS), the device record's relay

  // TLS only. From the next connection on: whether sessions are resumed (off:
  // no tickets issued and every ticket offered is refused, a full handshake
  // each time); how long the tickets it issues last (OpenSSL's default: 2 hours);
  // another certificate, with new ticket keys, so that tickets issued before
  // are refused, as by a relay restarted with a new certificate.
  void resumeSessions(bool on);
  void ticketLifetime(std::chrono::seconds lifetime);
  void presentCertificate(const Tls& tls);
  // TLS handshakes completed so far, full and resumed.
  struct Handshakes {
    int full = 0, resumed = 0;
  };
  Handshakes handshakes() const;

  void answerAgent(Answer a);
  void answerData(Answer a);
  // Text sent on every new control connection right after the upgrade.
  void greetWith(std::optional<std::string> text);

  // The local service's hooks. decideWith: every handshake, whatever its
  // target, is answered as decide says (instead of answerAgent, answerData and
  // the 404 for other targets); it runs on the server's io thread.
  using Decider = std::function<Answer(const RecordedRequest&)>;
  void decideWith(Decider decide);
  // takeUpgrades: upgraded connections go to take on the io thread, before
  // anything reads them, instead of the nextControl/nextData queues (the
  // greeting is not sent). The server still cuts them when it stops.
  using Taker = std::function<void(std::shared_ptr<WsPeer::Impl>)>;
  void takeUpgrades(Taker take);
  // Runs fn on the server's io thread.
  void post(std::function<void()> fn);
  // Off: handshakes are answered but not kept for requests().
  void recordRequests(bool on);

  // Upgraded connections in the order they arrived.
  std::shared_ptr<WsPeer> nextControl(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::shared_ptr<WsPeer> nextData(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Every handshake request received, answered or not.
  std::vector<RecordedRequest> requests() const;
  std::size_t controlAttempts() const;  // requests for /agent
  // Waits until at least count requests for /agent have arrived.
  bool waitControlAttempts(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Connections the server holds open right now (control and data, any state).
  std::size_t openConnections() const;

 private:
  struct Impl;
  std::shared_ptr<IoThread> io_;  // released after impl_, so the io thread outlives it
  std::shared_ptr<Impl> impl_;
};

}  // namespace tvx::testserver
