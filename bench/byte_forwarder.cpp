// The tunnel benchmark's yardstick: a forwarder that only copies bytes between
// two TCP connections, parsing nothing. It adds the same two loopback legs as
// the agent's tunnel, on one thread that waits for readiness, reads and writes
// with a 64 KiB buffer per direction, so what the agent costs beyond it is
// the WebSocket work.
//
//   byte_forwarder TARGET-PORT
//
// Listens on 127.0.0.1 (any free port, printed as "listening PORT"), and for
// every connection it accepts connects to 127.0.0.1:TARGET-PORT. A pair ends
// when either side ends or fails. Runs until killed.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <vector>

#include "bench/forwarder_sockets.hpp"

namespace {

constexpr std::size_t kBufferBytes = 65536;

// One direction: bytes read from `from` and not yet written to `to`.
struct Flow {
  int from = -1, to = -1;
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kBufferBytes);
  std::size_t start = 0, end = 0;
  bool pending() const { return start < end; }
};

struct Pair {
  Flow up, down;
  bool dead = false;
};

// Writes what the flow holds; false when the connection failed.
bool drain(Flow& f) {
  while (f.pending()) {
    const ssize_t n = ::send(f.to, f.buf.get() + f.start, f.end - f.start, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    f.start += static_cast<std::size_t>(n);
  }
  f.start = f.end = 0;
  return true;
}

// Reads what has arrived and writes it on at once; false when either side
// ended or failed.
bool pump(Flow& f) {
  const ssize_t n = ::recv(f.from, f.buf.get(), kBufferBytes, 0);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  f.start = 0;
  f.end = static_cast<std::size_t>(n);
  return drain(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: byte_forwarder TARGET-PORT\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const auto target = forwarder::loopback(static_cast<unsigned short>(std::atoi(argv[1])));
  const int listener = forwarder::listenOnLoopback("byte_forwarder");

  std::list<Pair> pairs;
  std::vector<pollfd> fds;
  std::vector<Pair*> owners;  // beside fds: the pair of each descriptor
  for (;;) {
    fds.assign(1, pollfd{listener, POLLIN, 0});
    owners.assign(1, nullptr);
    for (auto& p : pairs) {
      // A direction whose bytes wait for the other side reads no more.
      fds.push_back({p.up.from, static_cast<short>((p.up.pending() ? 0 : POLLIN) | (p.down.pending() ? POLLOUT : 0)), 0});
      fds.push_back({p.down.from, static_cast<short>((p.down.pending() ? 0 : POLLIN) | (p.up.pending() ? POLLOUT : 0)), 0});
      owners.push_back(&p);
      owners.push_back(&p);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("byte_forwarder: poll");
      return 1;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      Pair& p = *owners[i];
      if (p.dead || fds[i].revents == 0) continue;
      const bool isUp = fds[i].fd == p.up.from;
      Flow& in = isUp ? p.up : p.down;    // read from this descriptor
      Flow& out = isUp ? p.down : p.up;   // written to it
      if ((fds[i].revents & POLLOUT) && !drain(out)) p.dead = true;
      if (!p.dead && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !in.pending() && !pump(in)) p.dead = true;
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
      if (!it->dead) {
        ++it;
        continue;
      }
      ::close(it->up.from);
      ::close(it->down.from);
      it = pairs.erase(it);
    }
    if (fds[0].revents & POLLIN) {
      const auto accepted = forwarder::acceptAndConnect(listener, target);
      if (!accepted) continue;
      const auto [client, upstream] = *accepted;
      Pair& p = pairs.emplace_back();
      p.up.from = p.down.to = client;
      p.up.to = p.down.from = upstream;
    }
  }
}
