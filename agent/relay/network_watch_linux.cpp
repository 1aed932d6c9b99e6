// The network watch on Linux: an rtnetlink socket subscribed to link, address
// and route events (IPv4 and IPv6), read on the network thread. A link counts
// only when it comes, goes, or its up/running/carrier flags change: wireless
// drivers report scans and signal through the same link messages.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/relay/net.hpp"
#include "agent/relay/network_watch.hpp"
#include "agent/relay/network_watch_linux.hpp"

namespace tvx::relay {
namespace asio = boost::asio;

namespace {

// IFF_LOWER_UP, the carrier: <linux/if.h> names it, and clashes with
// <net/if.h>, which Asio includes.
constexpr unsigned carrier = 0x10000;
constexpr unsigned linkFlags = IFF_UP | IFF_RUNNING | carrier;
constexpr std::uint32_t dumpSeq = 1;

}  // namespace

bool NetlinkEvents::take(std::span<const char> datagram) {
  bool changed = false;
  // NLMSG_NEXT counts down what is left of the datagram.
  int left = static_cast<int>(datagram.size());
  for (auto* h = reinterpret_cast<const nlmsghdr*>(datagram.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    const bool dumped = h->nlmsg_seq == dumpSeq && h->nlmsg_pid == port && port != 0;
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        const unsigned flags = info->ifi_flags & linkFlags;
        if (h->nlmsg_type == RTM_DELLINK) {
          changed |= links.erase(info->ifi_index) > 0 || !dumped;
          break;
        }
        auto [at, added] = links.try_emplace(info->ifi_index, flags);
        if (dumped) {
          at->second = flags;
          break;
        }
        if (added || at->second != flags) changed = true;
        at->second = flags;
        break;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        changed |= !dumped;
        break;
      default:
        break;
    }
  }
  return changed;
}

namespace {

// The socket and what it has learnt, shared with the wait under way.
struct Reader {
  Reader(int fd, Recheck& r) : socket(net::context(), fd), recheck(&r) {}
  asio::posix::stream_descriptor socket;
  Recheck* recheck;  // null once the watch has stopped; network thread only
  NetlinkEvents events;
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  // Reads every datagram there is; true when one of them counts. Events the
  // kernel had to drop (its queue was full) count: something changed. Only
  // the kernel's datagrams are read (port 0), not another program's.
  bool drain() {
    bool changed = false;
    for (;;) {
      sockaddr_nl from{};
      socklen_t fromSize = sizeof from;
      const ssize_t n = ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (n > 0 && from.nl_pid != 0) continue;
      if (n > 0) {
        changed |= events.take(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
      } else if (n < 0 && errno == ENOBUFS) {
        changed = true;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return changed;  // EAGAIN: all read
      }
    }
  }
};

void awaitEvents(std::shared_ptr<Reader> r) {
  r->socket.async_wait(asio::posix::stream_descriptor::wait_read, [r](const boost::system::error_code& ec) {
    if (ec || r->recheck == nullptr) return;
    if (r->drain()) r->recheck->changed();
    awaitEvents(r);
  });
}

class NetlinkWatch final : public NetworkWatch {
 public:
  explicit NetlinkWatch(std::shared_ptr<Reader> r) : reader_(std::move(r)) {}
  ~NetlinkWatch() override {
    asio::post(net::context(), asio::use_future([r = reader_] {
                 r->recheck = nullptr;
                 boost::system::error_code ignored;
                 r->socket.close(ignored);
               })).wait();
  }

 private:
  std::shared_ptr<Reader> reader_;
};

Error systemError(const char* step) { return Error{std::string("netlink: ") + step + ": " + std::strerror(errno)}; }

}  // namespace

Result<std::unique_ptr<NetworkWatch>> NetworkWatch::start(Recheck& recheck) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(systemError("socket"));
  sockaddr_nl at{};
  at.nl_family = AF_NETLINK;
  at.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  socklen_t len = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    Error e = systemError("bind");
    ::close(fd);
    return std::unexpected(e);
  }
  // Room for a burst (an interface going away takes its addresses and routes
  // with it); what still overflows counts as a change.
  const int room = 256 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);

  std::shared_ptr<Reader> reader;
  try {
    reader = std::make_shared<Reader>(fd, recheck);
  } catch (const std::exception& e) {
    ::close(fd);
    return fail(std::string("netlink: ") + e.what());
  }
  reader->events.port = at.nl_pid;
  // The links as they are now, so that a link's first event is judged
  // against its state; the answers come with the events and count for
  // nothing. Without them every link's first event counts.
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = RTM_GETLINK;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.header.nlmsg_seq = dumpSeq;
  ask.body.rtgen_family = AF_UNSPEC;
  ::send(fd, &ask, sizeof ask, 0);

  asio::post(net::context(), [reader] { awaitEvents(reader); });
  return std::unique_ptr<NetworkWatch>(new NetlinkWatch(std::move(reader)));
}

}  // namespace tvx::relay
