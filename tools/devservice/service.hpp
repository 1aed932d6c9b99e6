// The local service as one object: the web side (pairing API, admin, pages),
// the relay with its assistant endpoint, and the update server's files from a
// folder, each on its own port of 127.0.0.1. Used by the devservice program,
// the tests and the benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tvx::devservice {

class Registry;
class RelayHub;

struct ServiceOptions {
  // The web side's port; the relay takes the next one and the update files the
  // one after. 0: any free ports.
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> updates;  // the folder of VERSION and the archive
  std::chrono::seconds codeLife = std::chrono::minutes(10);
  std::chrono::milliseconds openTimeout = std::chrono::seconds(60);
};

class DevService {
 public:
  // Listens at once; throws std::system_error when a port is taken.
  explicit DevService(ServiceOptions options = {});
  ~DevService();  // cuts every connection, joins every thread
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  std::string webBase() const;       // TVX_API: "http://127.0.0.1:<port>/app"
  std::string adminUrl() const;      // "http://127.0.0.1:<port>/admin"
  std::string demoPageUrl() const;   // "http://127.0.0.1:<port>/demo"
  std::string relayUrl() const;      // the relay address handed to agents
  std::string assistantUrl() const;  // DevTools clients connect here: one session each
  std::string updateBase() const;    // TVX_UPDATE_BASE, "" without an updates folder

  Registry& registry();
  RelayHub& hub();

  // Close frames to every agent and assistant before the service goes.
  void goAway();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvx::devservice
