// TLS sessions kept for resuming the relay's connections. Every session's
// data connection goes to the host and port the control connection already
// reached, so the control connection's TLS 1.3 tickets let each of them
// resume instead of paying a full handshake (the server's signature and the
// certificate exchange).
//
// The rules that keep resumption as safe as a full handshake:
// - only a session of a connection whose chain the verifier approved is
//   kept, and it is kept for that connection's host and port alone; another
//   name or port is never offered it;
// - it is never offered past its lifetime (the ticket's lifetime hint or the
//   session's timeout, whichever ends sooner);
// - a resumed connection's chain (the one approved when the session began)
//   is still put to the verifier for the new connection's host, so trust
//   withdrawn since is noticed;
// - a server that refuses it costs nothing but the full handshake it would
//   have made anyway, and a connection whose chain is refused drops what was
//   kept for its place.
// Connections get copies and the cache keeps copies: OpenSSL marks the
// session of a connection that ends without TLS's own close as one never to
// resume, and most connections end by a cut, which must not spoil the
// session the next ones resume.
// Network thread only.
#pragma once

#include <openssl/ssl.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>

namespace tvx::relay {

class TlsSessions {
 public:
  // Wall-clock seconds, as OpenSSL times its sessions.
  using Now = std::function<std::time_t()>;

  explicit TlsSessions(Now now = [] { return std::time(nullptr); }) : now_(std::move(now)) {}
  ~TlsSessions();
  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;

  // Where a session may be offered: "host:port" as the dialer reads the URL.
  static std::string place(const std::string& host, const std::string& port) { return host + ":" + port; }

  // Keeps a copy of session for place, replacing what was kept there; a
  // session that cannot be resumed, or whose lifetime is over, is not kept.
  void keep(const std::string& place, const SSL_SESSION* session);

  // A copy of the session to offer a new connection to place (the caller
  // frees it, after SSL_set_session has taken a reference of its own), or
  // null: none kept, or past its lifetime (then let go).
  SSL_SESSION* offer(const std::string& place);

  void forget(const std::string& place);

  // When session stops being offered: its start plus the shorter of its
  // timeout and its ticket's lifetime hint.
  static std::time_t expiry(const SSL_SESSION* session);

 private:
  Now now_;
  std::map<std::string, SSL_SESSION*> kept_;
};

}  // namespace tvx::relay
