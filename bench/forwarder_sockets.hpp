// The sockets of the benchmark's forwarders (byte_forwarder, tls_forwarder):
// a listener on 127.0.0.1 that says its port, and for each connection it
// accepts a connection to the target, both without delay and non-blocking.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace forwarder {

inline sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

inline void tune(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Listens on any free port of 127.0.0.1 and prints "listening PORT", which
// the benchmark waits for; a listener that cannot be made ends the program.
inline int listenOnLoopback(const char* program) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  auto any = loopback(0);
  socklen_t len = sizeof any;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
    std::perror((std::string(program) + ": listen").c_str());
    std::exit(1);
  }
  std::printf("listening %u\n", ntohs(any.sin_port));
  std::fflush(stdout);
  return listener;
}

// The connection accepted and the one made to target for it, both tuned; none
// when either fails (neither is left open).
inline std::optional<std::pair<int, int>> acceptAndConnect(int listener, const sockaddr_in& target) {
  const int client = ::accept(listener, nullptr, nullptr);
  if (client < 0) return std::nullopt;
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    ::close(client);
    if (upstream >= 0) ::close(upstream);
    return std::nullopt;
  }
  tune(client);
  tune(upstream);
  return std::pair{client, upstream};
}

}  // namespace forwarder
