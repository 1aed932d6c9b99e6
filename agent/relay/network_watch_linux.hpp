// Which rtnetlink events the Linux network watch counts as a change: every
// address and route event, and a link's only when it comes, goes, or its
// up/running/carrier flags change. Apart from the socket, so that a test can
// hand it made-up datagrams. Linux only; one reader at a time.
#pragma once

#include <cstdint>
#include <map>
#include <span>

namespace tvx::relay {

struct NetlinkEvents {
  // The watch's own netlink port: answers to its request for the links as
  // they are (sequence number 1) set the state and count for nothing.
  std::uint32_t port = 0;
  std::map<int, unsigned> links;  // interface index -> its flags that count

  // Takes one datagram; true when a message in it counts.
  bool take(std::span<const char> datagram);
};

}  // namespace tvx::relay
