// What every target that meets a relay address checks: an address the relay
// check accepts keeps the token off the network in the clear, read the way
// the dialer reads it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "agent/device.hpp"
#include "agent/sys/ws_url.hpp"
#include "fuzz/fuzz.hpp"

namespace tvx::fuzz {

inline void requireSafeRelay(const std::string& relay) {
  if (!checkRelay(relay) || relay.empty()) return;
  const auto target = parseWsUrl(relay);
  require(target.has_value(), "an address the dialer cannot read was accepted");
  if (target->tls) return;
  std::string host;
  for (char c : target->host) host += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  in_addr v4{};
  in6_addr v6{};
  const bool loopback = host == "localhost" ||
                        (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                        (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
  require(loopback, "an unencrypted address to another computer was accepted");
}

}  // namespace tvx::fuzz
