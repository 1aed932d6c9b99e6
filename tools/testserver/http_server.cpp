#include "tools/testserver/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace tvx::testserver {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return sameName(h.first, name); });
}

struct HttpServer::Impl {
  Handler handler;
  asio::io_context io;  // owns no work; sockets are used synchronously
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable stopped;
  std::vector<RecordedRequest> requests;
  std::set<int> openSockets;
  std::list<std::thread> connections;
  std::vector<std::thread::id> finished;  // connection threads that have ended, to be joined
  bool record = true;
  std::thread acceptLoop;

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      openSockets.insert(fd);
    }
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
      CannedReply reply = handler(rec);
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mu);
        if (stopped.wait_for(lock, reply.delay, [&] { return stopping.load(); })) break;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      if (!reply.reason.empty()) res.reason(reply.reason);
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    std::lock_guard lock(mu);
    openSockets.erase(fd);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void accept() {
    for (;;) {
      tcp::socket socket{io};
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lock(mu);
      // Threads of ended connections are joined here, so that a long-running
      // server does not pile them up.
      for (auto id : finished)
        if (auto it = std::ranges::find(connections, id, &std::thread::get_id); it != connections.end()) {
          it->join();
          connections.erase(it);
        }
      finished.clear();
      try {
        connections.emplace_back([this, s = std::move(socket)]() mutable {
          serve(std::move(s));
          std::lock_guard lock(mu);
          finished.push_back(std::this_thread::get_id());
        });
      } catch (const std::system_error&) {
        // No thread to be had: this connection is dropped (the socket closes).
      }
    }
  }
};

HttpServer::HttpServer(Handler handler, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint at{asio::ip::make_address("127.0.0.1"), port};
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptLoop = std::thread([impl = impl_.get()] { impl->accept(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Wake connection threads blocked in a read or in a scripted delay.
    for (int fd : impl_->openSockets) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped.notify_all();
  // Wake the blocked accept with a connection of our own.
  {
    boost::system::error_code ec;
    tcp::socket poke{impl_->io};
    poke.connect({asio::ip::make_address("127.0.0.1"), impl_->port}, ec);
  }
  impl_->acceptLoop.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void HttpServer::recordRequests(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->record = on;
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace tvx::testserver
