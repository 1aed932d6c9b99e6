// Listening and accepted sockets of the test servers: close-on-exec, so that
// programs a test starts never hold a test connection open, and no delay.
#pragma once

#include <fcntl.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace tvx::testserver {

inline void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Listens on address (the benchmark of network changes puts its relay on an
// address of a link of its own), port 0 for any free one.
inline boost::asio::ip::tcp::acceptor listenOn(boost::asio::io_context& io, const std::string& address,
                                               std::uint16_t port) {
  using boost::asio::ip::tcp;
  tcp::endpoint at{boost::asio::ip::make_address(address), port};
  tcp::acceptor acceptor(io);
  acceptor.open(at.protocol());
  closeOnExec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen();
  return acceptor;
}

inline boost::asio::ip::tcp::acceptor listenLoopback(boost::asio::io_context& io, std::uint16_t port) {
  return listenOn(io, "127.0.0.1", port);
}

}  // namespace tvx::testserver
