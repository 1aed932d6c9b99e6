#include "agent/sys/port_owner.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>
#endif

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "common/sys/fd.hpp"
#include "common/sys/files.hpp"
#endif

namespace tvx {

#if defined(__linux__)
namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Whether a listener bound to this address (as /proc prints it: 32-bit words
// in hexadecimal, each in the machine's byte order) takes connections made to
// 127.0.0.1: the address itself, the wildcard, or their IPv6 forms.
bool takesLoopbackV4(std::string_view address, bool v6) {
  if (!v6) return address == "0100007F" || address == "00000000";
  return address == "00000000000000000000000000000000" ||  // [::], dual stack
         address == "0000000000000000FFFF00000100007F";    // [::ffff:127.0.0.1]
}

}  // namespace

int linuxListeners(std::string_view table, bool v6, std::uint16_t port, unsigned uid) {
  int verdict = 0;
  std::size_t pos = table.find('\n');  // the first line names the columns
  while (pos != std::string_view::npos && pos + 1 < table.size()) {
    const std::size_t next = table.find('\n', pos + 1);
    const auto f = fields(table.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
    pos = next;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    if (f.size() < 8 || f[3] != "0A") continue;  // 0A: listening
    const auto colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    unsigned long localPort = 0;
    try {
      localPort = std::stoul(std::string(f[1].substr(colon + 1)), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (localPort != port || !takesLoopbackV4(f[1].substr(0, colon), v6)) continue;
    unsigned long owner = 0;
    try {
      owner = std::stoul(std::string(f[7]));
    } catch (...) {
      return -1;
    }
    if (owner != uid) return -1;
    verdict = 1;
  }
  return verdict;
}

namespace {

// The listening TCP sockets of one address family, from the kernel's socket
// diagnostics (what ss reads): one request, answered with the listeners only,
// where /proc/net/tcp prints every socket of the system as text. The same
// decision as linuxListeners; nullopt when the kernel does not answer, and
// the tables are read instead.
std::optional<int> diagListeners(int fd, unsigned char family, std::uint16_t port, unsigned uid) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 body;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  constexpr int tcpListen = 10;  // the kernel's TCP_LISTEN state
  request.body.idiag_states = 1u << tcpListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  int verdict = 0;
  alignas(nlmsghdr) std::array<char, 16384> buf;
  for (;;) {
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got <= 0) return std::nullopt;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return verdict;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_family != family || ntohs(m->id.idiag_sport) != port) continue;
      const auto* a = m->id.idiag_src;  // network byte order
      bool takesLoopback = false;
      if (family == AF_INET) {
        takesLoopback = a[0] == htonl(INADDR_LOOPBACK) || a[0] == htonl(INADDR_ANY);
      } else {
        const bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;  // [::], dual stack
        const bool mapped = a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff) && a[3] == htonl(INADDR_LOOPBACK);
        takesLoopback = any || mapped;
      }
      if (!takesLoopback) continue;
      if (m->idiag_uid != uid) return -1;
      verdict = 1;
    }
  }
}

// The same over the text tables, for a kernel that refuses the diagnostics.
std::optional<int> tableListeners(bool v6, std::uint16_t port, unsigned uid) {
  auto text = readFile(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!text) return 0;  // no IPv6 here
  return linuxListeners(*text, v6, port, uid);
}

}  // namespace

bool listenerIsOurs(std::uint16_t port) {
  const unsigned uid = ::geteuid();
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  int verdict = 0;
  for (const bool v6 : {false, true}) {
    std::optional<int> found;
    if (diag) found = diagListeners(diag.get(), v6 ? AF_INET6 : AF_INET, port, uid);
    if (!found) found = tableListeners(v6, port, uid);
    if (*found < 0) return false;
    if (*found > 0) verdict = 1;
  }
  return verdict > 0;
}

#elif defined(__APPLE__)

// Other users' processes cannot be inspected: look among this user's own for
// a socket listening on 127.0.0.1:port (the browser binds that address, so no
// one else can bind it while it does).
bool listenerIsOurs(std::uint16_t port) {
  const uid_t uid = ::geteuid();
  const int bytes = proc_listpids(PROC_UID_ONLY, uid, nullptr, 0);
  if (bytes <= 0) return false;
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
  const int listed = proc_listpids(PROC_UID_ONLY, uid, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (listed <= 0) return false;
  pids.resize(static_cast<std::size_t>(listed) / sizeof(pid_t));
  for (const pid_t pid : pids) {
    if (pid <= 0) continue;
    const int size = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (size <= 0) continue;
    std::vector<proc_fdinfo> fds(static_cast<std::size_t>(size) / sizeof(proc_fdinfo) + 16);
    const int got = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (got <= 0) continue;
    fds.resize(static_cast<std::size_t>(got) / sizeof(proc_fdinfo));
    for (const proc_fdinfo& fd : fds) {
      if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
      socket_fdinfo info{};
      if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != sizeof info) continue;
      if (info.psi.soi_kind != SOCKINFO_TCP) continue;
      const tcp_sockinfo& tcp = info.psi.soi_proto.pri_tcp;
      const in_sockinfo& in = tcp.tcpsi_ini;
      if (tcp.tcpsi_state != TSI_S_LISTEN || (in.insi_vflag & INI_IPV4) == 0) continue;
      if (ntohs(static_cast<std::uint16_t>(in.insi_lport)) == port &&
          ntohl(in.insi_laddr.ina_46.i46a_addr4.s_addr) == INADDR_LOOPBACK)
        return true;
    }
  }
  return false;
}

#else

bool listenerIsOurs(std::uint16_t) { return false; }

#endif

}  // namespace tvx
