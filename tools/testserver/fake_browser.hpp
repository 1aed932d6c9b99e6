// A stand-in for the browser's DevTools endpoint on 127.0.0.1: answers
// /json/version, accepts WebSockets on its browser path and echoes every
// message with its type, and writes the DevToolsActivePort file a real browser
// writes into its profile. quit() behaves like the user quitting the browser.
// A small command whose expression is "answer <N>" is answered with N bytes
// instead of its echo, as a browser answers a small command with a large
// result (a screenshot, a page's HTML).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace tvx::testserver {

class IoThread;

class FakeBrowser {
 public:
  struct Options {
    int versionStatus = 200;  // the /json/version answer's status
    // Messages at least this large are answered with the short text "ack <size>"
    // instead of an echo (for one-way throughput measurements).
    std::size_t ackFrom = std::numeric_limits<std::size_t>::max();
    // Messages at least this large are echoed slowly: 64 KiB frames, 5 ms
    // apart (a long answer the browser is still writing).
    std::size_t trickleFrom = std::numeric_limits<std::size_t>::max();
    std::uint16_t port = 0;  // 0: any free port
    // Runs on the server's thread before each /json/version answer is sent.
    std::function<void()> beforeVersionAnswer = nullptr;
    // The /json/version answer's body; empty: the browser's own, naming its
    // WebSocket endpoint.
    std::string versionBody = {};
    // Runs on the server's thread with each WebSocket message before it is
    // echoed; false: no echo.
    std::function<bool(const std::string& message)> onMessage = nullptr;
  };

  FakeBrowser();
  explicit FakeBrowser(Options options);
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  std::uint16_t port() const;
  std::string wsPath() const;  // "/devtools/browser/<id>"
  std::string wsUrl() const;   // "ws://127.0.0.1:<port><path>"

  // Writes "<port>\n<path>\n" to DevToolsActivePort in profileDir.
  void writePortFile(const std::filesystem::path& profileDir) const;

  // Stops listening and cuts every connection without a close frame.
  void quit();

  std::size_t versionRequests() const;
  std::size_t sessionsAccepted() const;  // WebSocket upgrades
  std::size_t openSessions() const;      // WebSockets open now
  std::size_t messagesReceived() const;  // WebSocket messages, all sessions

 private:
  struct Impl;
  std::shared_ptr<IoThread> io_;  // released after impl_, so the io thread outlives it
  std::shared_ptr<Impl> impl_;
};

}  // namespace tvx::testserver
