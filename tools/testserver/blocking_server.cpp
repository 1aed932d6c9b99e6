/*
 * Serves each accepted connection on a thread of its own and joins it later. A finished thread
 * cannot join itself, so it queues its id and the accept loop joins it after the next connection.
 * One mutex guards the open descriptors, the threads and the queue, so that stopping can cut and
 * join everything.
 */
#include "tools/testserver/blocking_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <system_error>

#include "tools/testserver/server_socket.hpp"

namespace tvx::testserver {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

BlockingServer::BlockingServer(std::uint16_t port, Serve serve)
    : serve_(std::move(serve)), acceptor_(listenLoopback(io_, port)) {
  port_ = acceptor_.local_endpoint().port();
  accepting_ = std::thread([this] { acceptLoop(); });
}

BlockingServer::~BlockingServer() { stop(); }

void BlockingServer::acceptLoop() {
  for (;;) {
    tcp::socket socket{io_};
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (stopping_) return;
    if (ec) continue;
    std::lock_guard lock(mu_);
    // Joining under mu_ cannot deadlock: a thread queues its id as its last act under the lock and
    // needs the lock no more.
    for (auto id : finished_)
      if (auto it = std::ranges::find(connections_, id, &std::thread::get_id); it != connections_.end()) {
        it->join();
        connections_.erase(it);
      }
    finished_.clear();
    try {
      connections_.emplace_back([this, s = std::move(socket)]() mutable { run(std::move(s)); });
    } catch (const std::system_error&) {
      // No thread to be had: this connection is dropped (the socket closes).
    }
  }
}

void BlockingServer::run(tcp::socket socket) {
  const int fd = socket.native_handle();
  bool serving = false;
  {
    // Checked under the lock stop() takes: either stop() finds fd in open_ and shuts it down, or
    // this thread sees stopping_ and skips serve_.
    std::lock_guard lock(mu_);
    serving = !stopping_;
    if (serving) open_.insert(fd);
  }
  if (serving) serve_(socket);
  // Erasing and closing under one lock keeps stop() from shutting down a number already reused.
  std::lock_guard lock(mu_);
  open_.erase(fd);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  finished_.push_back(std::this_thread::get_id());
}

void BlockingServer::stop(const std::function<void()>& wake) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    // Wake connection threads blocked in a read.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake) wake();
  // Wake the blocked accept with a connection of our own.
  {
    boost::system::error_code ec;
    tcp::socket poke{io_};
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
  }
  // The accept thread goes first, as it alone adds connections; they are then swapped out because
  // run() needs mu_ to finish.
  accepting_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace tvx::testserver
