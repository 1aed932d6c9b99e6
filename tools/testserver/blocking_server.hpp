// The lifecycle of the test servers that serve each connection with blocking
// calls on a thread of its own (HttpServer, FileServer): a listener on
// 127.0.0.1, the accept loop's thread, one thread per connection (joined once
// it ends, so a long-running server does not pile them up), and a stop that
// cuts every open connection and joins every thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tvx::testserver {

class BlockingServer {
 public:
  // Called on the connection's own thread; the socket is shut down and closed
  // after it returns.
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;

  // Listens on 127.0.0.1 at port (0: any free port) and starts accepting.
  BlockingServer(std::uint16_t port, Serve serve);
  ~BlockingServer();  // stop(), if the owner has not
  BlockingServer(const BlockingServer&) = delete;
  BlockingServer& operator=(const BlockingServer&) = delete;

  std::uint16_t port() const { return port_; }
  // True from the start of stop(): a connection's waits end when they see it.
  bool stopping() const { return stopping_; }

  // Stops accepting, shuts every open connection down (waking reads blocked on
  // it), calls wake (for the owner to wake its own waits, which see
  // stopping()), and joins every thread. Call it before whatever serve uses
  // goes away. Not from a connection's thread.
  void stop(const std::function<void()>& wake = {});

 private:
  void acceptLoop();
  void run(boost::asio::ip::tcp::socket socket);

  Serve serve_;
  boost::asio::io_context io_;  // owns no work; sockets are used synchronously
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  std::mutex mu_;
  std::set<int> open_;                     // sockets being served
  std::list<std::thread> connections_;
  std::vector<std::thread::id> finished_;  // connection threads that have ended, to be joined
  std::thread accepting_;
};

}  // namespace tvx::testserver
