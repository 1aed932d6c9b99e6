// The DevTools port file: whatever it holds, a URL built from it stays on the
// loopback address and the port it names.
#include <curl/curl.h>

#include <string>

#include "agent/chrome.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  const auto parsed = parsePortFile(fuzz::text(data, size));
  if (!parsed || !usableEndpoint(*parsed)) return 0;
  const DevToolsPort& dt = *parsed;
  const std::string url = "ws://127.0.0.1:" + dt.port + dt.path;
  // Read back as the WebSocket dialer reads it.
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    fuzz::require(curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && std::string(host) == "127.0.0.1",
                  "the URL leads to another host");
    fuzz::require(curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && std::stoul(port) == std::stoul(dt.port),
                  "the URL leads to another port");
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return 0;
}
