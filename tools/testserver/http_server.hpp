// A real HTTP/1.1 server on 127.0.0.1 for tests and the local service: each
// request is recorded as received and answered by a handler the owner scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvx::testserver {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The value of the first header with that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct CannedReply {
  int status = 200;
  std::string reason;  // empty: the standard phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering; cut short when the server stops
};

class HttpServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  // Listens on 127.0.0.1 at port (0: any free port) and serves on threads of its own.
  explicit HttpServer(Handler handler, std::uint16_t port = 0);
  ~HttpServer();  // stops accepting, cuts open connections, joins every thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<RecordedRequest> requests() const;
  // Off: requests are answered but not kept (a long-running local service).
  void recordRequests(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvx::testserver
