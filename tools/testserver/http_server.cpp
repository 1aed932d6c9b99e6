/*
 * Answers HTTP requests through a scripted handler, on connections that may carry several in turn.
 * For each one serve() builds a RecordedRequest, stores it if recording is on, calls the handler
 * and turns its CannedReply into the response. The mutex guards the stored requests and the
 * recording flag, and also serves the wait that lets shutdown interrupt a scripted delay.
 */
#include "tools/testserver/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "tools/testserver/blocking_server.hpp"

namespace tvx::testserver {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

// An absent header and an empty one both give ""; hasHeader() tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return sameName(h.first, name); });
}

struct HttpServer::Impl {
  explicit Impl(Handler h, std::uint16_t port)
      : handler(std::move(h)), server(port, [this](tcp::socket& socket) { serve(socket); }) {}

  Handler handler;
  mutable std::mutex mu;
  std::condition_variable stopped;
  std::vector<RecordedRequest> requests;
  bool record = true;
  BlockingServer server;  // last: its threads use the members above

  void serve(tcp::socket& socket) {
    // Kept across the loop because a read may already take in the start of the next request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      RecordedRequest rec{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& field : req) rec.headers.emplace_back(field.name_string(), field.value());
      {
        std::lock_guard lock(mu);
        if (record) requests.push_back(rec);
      }
      // Called without the mutex, so a handler may itself call requests() or recordRequests().
      CannedReply reply = handler(rec);
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mu);
        // True means the server is stopping: the connection ends without a reply. On timeout the
        // reply goes out as scripted.
        if (stopped.wait_for(lock, reply.delay, [&] { return server.stopping(); })) break;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      if (!reply.reason.empty()) res.reason(reply.reason);
      // set() replaces a field of the same name, so of repeated names only the last is sent.
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      // Comes after the scripted headers, so the client's keep-alive choice decides the
      // connection's fate.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
  }
};

HttpServer::HttpServer(Handler handler, std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(handler), port)) {}

HttpServer::~HttpServer() {
  // Scripted delays end at once.
  impl_->server.stop([impl = impl_.get()] {
    std::lock_guard lock(impl->mu);
    impl->stopped.notify_all();
  });
}

std::uint16_t HttpServer::port() const { return impl_->server.port(); }

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->server.port()); }

void HttpServer::recordRequests(bool on) {
  // Requests already stored stay when recording is turned off.
  std::lock_guard lock(impl_->mu);
  impl_->record = on;
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace tvx::testserver
