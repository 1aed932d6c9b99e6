/*
 * Holds one owned SSL_SESSION for each place in a map, so every path that drops an entry frees its
 * session by hand. keep stores a duplicate and offer hands out another, and both first test
 * resumability and expiry against now_. No lock guards the map.
 */
#include "agent/relay/tls_sessions.hpp"

#include <algorithm>

namespace tvx::relay {

TlsSessions::~TlsSessions() {
  for (auto& [place, session] : kept_) SSL_SESSION_free(session);
}

std::time_t TlsSessions::expiry(const SSL_SESSION* session) {
  long lifetime = SSL_SESSION_get_timeout(session);
  // A hint of 0 sets no limit: a timeout of 7200 with a hint of 300 gives start + 300, with a hint
  // of 0 start + 7200.
  if (const unsigned long hint = SSL_SESSION_get_ticket_lifetime_hint(session); hint > 0)
    lifetime = std::min(lifetime, static_cast<long>(std::min<unsigned long>(hint, 0x7fffffffUL)));
  return static_cast<std::time_t>(SSL_SESSION_get_time(session)) + lifetime;
}

void TlsSessions::keep(const std::string& place, const SSL_SESSION* session) {
  if (session == nullptr || SSL_SESSION_is_resumable(session) != 1 || now_() >= expiry(session)) return;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return;
  auto [it, fresh] = kept_.try_emplace(place, copy);
  if (!fresh) {
    SSL_SESSION_free(it->second);
    it->second = copy;
  }
}

SSL_SESSION* TlsSessions::offer(const std::string& place) {
  auto it = kept_.find(place);
  if (it == kept_.end()) return nullptr;
  if (now_() >= expiry(it->second) || SSL_SESSION_is_resumable(it->second) != 1) {
    SSL_SESSION_free(it->second);
    kept_.erase(it);
    return nullptr;
  }
  return SSL_SESSION_dup(it->second);
}

void TlsSessions::forget(const std::string& place) {
  auto it = kept_.find(place);
  if (it == kept_.end()) return;
  SSL_SESSION_free(it->second);
  kept_.erase(it);
}

}  // namespace tvx::relay
