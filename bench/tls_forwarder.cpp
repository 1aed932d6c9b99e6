// The tunnel benchmark's yardstick for the TLS relay leg: byte_forwarder's job
// with TLS ended on the listening side. It decrypts what the client sends and
// copies the plain bytes to the target, and encrypts what the target sends
// back, parsing nothing else, on one thread that waits for readiness, with a
// 64 KiB buffer per direction, so what the agent costs beyond it on a TLS
// leg is the WebSocket work.
//
//   tls_forwarder TARGET-PORT CERT-PEM KEY-PEM
//
// Listens on 127.0.0.1 (any free port, printed as "listening PORT"), and for
// every connection it accepts connects to 127.0.0.1:TARGET-PORT and runs the
// server side of a TLS 1.2 or 1.3 handshake with the certificate chain and key
// given, on OpenSSL's default ciphers. A pair ends when either side ends or
// fails. Runs until killed.
#include <openssl/err.h>
#include <openssl/ssl.h>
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

// One direction: bytes read and not yet written on.
struct Flow {
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kBufferBytes);
  std::size_t start = 0, end = 0;
  bool ended = false;  // the source ended; the pair ends once these bytes are out
  bool pending() const { return start < end; }
};

// `up` carries what the TLS client sends, decrypted, to the target; `down`
// carries what the target sends back, to be encrypted. While a direction holds
// bytes it reads no more. The TLS descriptor is waited on for what OpenSSL
// last asked for: SSL_read, an unfinished SSL_write and the handshake may each
// need it readable or writable.
struct Pair {
  int tls = -1, plain = -1;
  SSL* ssl = nullptr;
  Flow up, down;
  bool secured = false;             // the handshake is done
  short handshakeWants = POLLIN;
  short readWants = POLLIN;
  short writeWants = POLLOUT;
  bool broken = false;              // a fatal TLS error: no close_notify then
  bool dead = false;
};

// What a TLS call that did not complete waits for on the TLS descriptor, or 0
// when the connection ended or failed. A failure's entries leave the error
// queue at once, since SSL_get_error reads that queue for every other pair too.
short waitFor(Pair& p, int result) {
  switch (SSL_get_error(p.ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return POLLIN;
    case SSL_ERROR_WANT_WRITE:
      return POLLOUT;
    case SSL_ERROR_ZERO_RETURN:  // the client's close_notify
      return 0;
    default:
      p.broken = true;
      ERR_clear_error();
      return 0;
  }
}

// Writes what the flow holds to `to`; false when the connection failed.
bool drain(int to, Flow& f) {
  while (f.pending()) {
    const ssize_t n = ::send(to, f.buf.get() + f.start, f.end - f.start, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    f.start += static_cast<std::size_t>(n);
  }
  f.start = f.end = 0;
  return true;
}

// Decrypts what has arrived, up to a buffer's worth, and writes it on at once;
// false when either side ended or failed. SSL_read gives at most a record a
// call, so records OpenSSL already holds are gathered into the one buffer
// first; and as poll cannot see what OpenSSL holds, it goes on while some is
// left and the target has taken everything.
bool fromTls(Pair& p) {
  Flow& f = p.up;
  for (bool more = true; more;) {
    more = false;
    while (f.end < kBufferBytes) {
      std::size_t n = 0;
      const int r = SSL_read_ex(p.ssl, f.buf.get() + f.end, kBufferBytes - f.end, &n);
      if (r != 1) {
        p.readWants = waitFor(p, r);
        f.ended = p.readWants == 0;
        more = false;
        break;
      }
      f.end += n;
      p.readWants = POLLIN;
      more = SSL_has_pending(p.ssl) == 1;
      if (!more) break;
    }
    if (!drain(p.plain, f)) return false;
    if (f.pending()) return true;
    if (f.ended) return false;
  }
  return true;
}

// Goes on writing `up` to the target once it takes more, then reads what
// OpenSSL already holds.
bool toPlain(Pair& p) {
  if (!drain(p.plain, p.up)) return false;
  if (p.up.pending()) return true;
  if (p.up.ended) return false;
  return p.readWants != POLLIN || SSL_has_pending(p.ssl) != 1 || fromTls(p);
}

// Encrypts and writes what `down` holds; false when the TLS side failed. A
// write OpenSSL could not finish is repeated with the same bytes, and each
// record sent counts as written (partial writes).
bool toTls(Pair& p) {
  Flow& f = p.down;
  while (f.pending()) {
    std::size_t n = 0;
    const int r = SSL_write_ex(p.ssl, f.buf.get() + f.start, f.end - f.start, &n);
    if (r != 1) {
      p.writeWants = waitFor(p, r);
      return p.writeWants != 0;
    }
    f.start += n;
  }
  f.start = f.end = 0;
  return true;
}

// Reads what the target sent and encrypts it on at once; false when either
// side ended or failed.
bool fromPlain(Pair& p) {
  Flow& f = p.down;
  const ssize_t n = ::recv(p.plain, f.buf.get(), kBufferBytes, 0);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  f.start = 0;
  f.end = static_cast<std::size_t>(n);
  return toTls(p);
}

// One step of the server handshake; false when it failed. Application data
// that came in behind the client's last handshake message may already be
// inside OpenSSL, where poll will not report it.
bool handshake(Pair& p) {
  const int r = SSL_do_handshake(p.ssl);
  if (r != 1) {
    p.handshakeWants = waitFor(p, r);
    return p.handshakeWants != 0;
  }
  p.secured = true;
  return SSL_has_pending(p.ssl) != 1 || fromTls(p);
}

// Closes both sides, telling the client with a close_notify when its TLS
// connection is still sound (one try; the close follows either way).
void end(Pair& p) {
  if (p.secured && !p.broken) SSL_shutdown(p.ssl);
  SSL_free(p.ssl);
  ERR_clear_error();
  ::close(p.tls);
  ::close(p.plain);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tls_forwarder TARGET-PORT CERT-PEM KEY-PEM\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    std::fprintf(stderr, "tls_forwarder: certificate or key: ");
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Take in as many records as have arrived with each read from the socket,
  // a buffer's worth and a record more, rather than a record header and then
  // its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kBufferBytes + SSL3_RT_MAX_PACKET_SIZE);

  const auto target = forwarder::loopback(static_cast<unsigned short>(std::atoi(argv[1])));
  const int listener = forwarder::listenOnLoopback("tls_forwarder");

  std::list<Pair> pairs;
  std::vector<pollfd> fds;
  std::vector<Pair*> owners;  // beside fds: the pair of each descriptor
  for (;;) {
    fds.assign(1, pollfd{listener, POLLIN, 0});
    owners.assign(1, nullptr);
    for (auto& p : pairs) {
      // Until the handshake is done only the TLS side is waited on; after it,
      // a direction whose bytes wait for the other side reads no more.
      const short tls = !p.secured ? p.handshakeWants
                                   : static_cast<short>((p.up.pending() ? 0 : p.readWants) |
                                                        (p.down.pending() ? p.writeWants : 0));
      const short plain = !p.secured ? 0
                                     : static_cast<short>((p.down.pending() ? 0 : POLLIN) |
                                                          (p.up.pending() ? POLLOUT : 0));
      fds.push_back({p.tls, tls, 0});
      fds.push_back({p.plain, plain, 0});
      owners.push_back(&p);
      owners.push_back(&p);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("tls_forwarder: poll");
      return 1;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      Pair& p = *owners[i];
      const short ev = fds[i].revents;
      if (p.dead || ev == 0) continue;
      constexpr short kGone = POLLHUP | POLLERR;  // reported whether waited for or not
      bool handled = false;
      if (fds[i].fd == p.tls && !p.secured) {
        handled = true;
        p.dead = !handshake(p);
      } else if (fds[i].fd == p.tls) {
        if (p.down.pending() && (ev & (p.writeWants | kGone))) {
          handled = true;
          p.dead = !toTls(p);
        }
        if (!p.dead && !p.up.pending() && (ev & (p.readWants | kGone))) {
          handled = true;
          p.dead = !fromTls(p);
        }
      } else {
        if (p.up.pending() && (ev & (POLLOUT | kGone))) {
          handled = true;
          p.dead = !toPlain(p);
        }
        if (!p.dead && !p.down.pending() && (ev & (POLLIN | kGone))) {
          handled = true;
          p.dead = !fromPlain(p);
        }
      }
      // A hangup or error on a side nothing waited for still ends the pair.
      if (!handled && (ev & kGone)) {
        p.dead = true;
        p.broken = p.broken || fds[i].fd == p.tls;
      }
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
      if (!it->dead) {
        ++it;
        continue;
      }
      end(*it);
      it = pairs.erase(it);
    }
    if (fds[0].revents & POLLIN) {
      const auto accepted = forwarder::acceptAndConnect(listener, target);
      if (!accepted) continue;
      const auto [client, upstream] = *accepted;
      SSL* ssl = SSL_new(ctx);
      if (ssl == nullptr || SSL_set_fd(ssl, client) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        ::close(client);
        ::close(upstream);
        continue;
      }
      SSL_set_accept_state(ssl);
      Pair& p = pairs.emplace_back();
      p.tls = client;
      p.plain = upstream;
      p.ssl = ssl;
    }
  }
}
