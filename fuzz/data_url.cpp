// The session's data address: whatever the session identifier holds, the URL
// leads to the relay's host and port, its path is the relay's followed by
// "/data/" and one segment, and that segment decodes back to the identifier.
#include <curl/curl.h>

#include <string>

#include "agent/sys/ws_url.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  const std::string cid(fuzz::text(data, size));
  const std::string relay = "wss://relay.tavrix.ai:8443/r";
  const std::string url = dataUrl(relay, cid);
  const auto target = parseWsUrl(url);
  fuzz::require(target.has_value(), "the data address cannot be read");
  fuzz::require(target->tls && target->host == "relay.tavrix.ai" && target->port == "8443",
                "the data address leads to another server");
  const std::string prefix = "/r/data/";
  fuzz::require(target->path.starts_with(prefix), "the data address has another path");
  const std::string segment = target->path.substr(prefix.size());
  fuzz::require(segment.find_first_of("/?#") == std::string::npos, "the identifier is more than one segment");
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, segment.c_str(), static_cast<int>(segment.size()), &length);
  fuzz::require(decoded != nullptr && std::string(decoded, static_cast<std::size_t>(length)) == cid,
                "the segment does not decode to the identifier");
  curl_free(decoded);
  return 0;
}
