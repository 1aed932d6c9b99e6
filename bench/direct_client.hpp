// The benchmarks' client that does a step the quickest way a client can: on
// the calling thread, blocking, nothing queued or handed off. Loopback only.
#pragma once

#include <string>

namespace bench {

// GET path on 127.0.0.1:port with HTTP/1.1 and "Connection: close"; true once
// a status line has come back.
bool httpGet(unsigned short port, const std::string& path);

// Opens a WebSocket to ws://127.0.0.1:port<path>, sends text and reads one
// message back; true when one came.
bool wsCall(unsigned short port, const std::string& path, const std::string& text);

// Opens a WebSocket to ws://127.0.0.1:port<path> and cuts it at once; true
// when the upgrade succeeded.
bool wsOpen(unsigned short port, const std::string& path);

}  // namespace bench
