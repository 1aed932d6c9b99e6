// One HTTP exchange over libcurl: time limits, redirects, proxy choice, a body
// cap or a streaming body sink, and the status line with its reason phrase.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tvx {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{0};  // whole exchange; zero means none
  bool followRedirects = false;  // never from https to http, whatever this says
  long maxRedirects = 10;
  bool direct = false;  // never through a proxy, whatever the environment says
  // Bytes of the body kept in HttpResponse::body; the rest is not read.
  std::size_t maxBody = std::numeric_limits<std::size_t>::max();
  // When set, the body goes here chunk by chunk instead of into the response;
  // returning false aborts the exchange with an error.
  std::function<bool(std::string_view chunk)> onBody;
};

struct HttpResponse {
  long status = 0;
  std::string statusLine;  // "404 Not Found": code and reason phrase of the final response
  std::string body;
  bool truncated = false;  // the body went on beyond maxBody
};

// A transport failure (name resolution, connection, TLS, time limit) is an error
// carrying libcurl's description; any HTTP status is a response.
Result<HttpResponse> httpExchange(const HttpRequest& request);

}  // namespace tvx
