// A WebSocket address as the agent's dialer reads it: libcurl's URL parser,
// the one reading behind every dial and every check of a relay address, so
// what is checked is what is dialed. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvx {

struct WsTarget {
  bool tls = false;        // wss
  std::string host;        // lower case for names, brackets removed from IPv6 literals
  std::string port;        // the URL's, else 443 or 80
  std::string hostHeader;  // host and port as the URL wrote them
  std::string path;        // path and query, "/" at least
};

// Reads a ws:// or wss:// URL as libcurl parses it: scheme letters in any
// case, and the one to three slashes libcurl accepts after the colon. Errors:
// "неверный адрес <url>", "адрес не ws и не wss: <url>", "в адресе нет сервера: <url>".
Result<WsTarget> parseWsUrl(const std::string& url);

// The relay's data address for session cid: relay, "/data/" and the cid with
// every byte that cannot stand in a path segment percent-encoded. Ordinary
// identifiers pass unchanged.
std::string dataUrl(std::string_view relay, std::string_view cid);

}  // namespace tvx
