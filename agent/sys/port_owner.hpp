// Who listens on a loopback TCP port: the check that the browser's DevTools
// port is held by a process of this user and not by another user's process
// that took the port after the browser quit. Linux reads /proc/net/tcp and
// /proc/net/tcp6; macOS asks libproc about this user's own processes.
#pragma once

#include <cstdint>
#include <string_view>

namespace tvx {

// True when a TCP socket of a process of this (effective) user listens on
// 127.0.0.1:port, and, where the system shows other users' sockets (Linux), no
// socket of another user listens where connections to 127.0.0.1:port could
// reach it. Blocks briefly (reads the system's tables).
bool listenerIsOurs(std::uint16_t port);

#if defined(__linux__)
// The same decision over the text of /proc/net/tcp (v6 false) or
// /proc/net/tcp6 (v6 true): -1 when a socket of another user listens there, 1
// when one of uid's does and none other, 0 when nobody listens there.
int linuxListeners(std::string_view table, bool v6, std::uint16_t port, unsigned uid);
#endif

}  // namespace tvx
