#include "agent/sys/ws_url.hpp"

#include <curl/curl.h>

namespace tvx {
namespace {

struct CurlUrl {
  CURLU* u = curl_url();
  ~CurlUrl() { curl_url_cleanup(u); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  std::string part(CURLUPart what) const {
    char* s = nullptr;
    if (curl_url_get(u, what, &s, 0) != CURLUE_OK || s == nullptr) return "";
    std::string out = s;
    curl_free(s);
    return out;
  }
};

std::string hex2(unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  return {'%', digits[c >> 4], digits[c & 15]};
}

}  // namespace

Result<WsTarget> parseWsUrl(const std::string& url) {
  CurlUrl cu;
  if (cu.u == nullptr ||
      curl_url_set(cu.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return fail("неверный адрес " + url);
  WsTarget t;
  const std::string scheme = cu.part(CURLUPART_SCHEME);
  if (scheme != "ws" && scheme != "wss") return fail("адрес не ws и не wss: " + url);
  t.tls = scheme == "wss";
  t.host = cu.part(CURLUPART_HOST);
  if (t.host.empty()) return fail("в адресе нет сервера: " + url);
  t.port = cu.part(CURLUPART_PORT);
  t.hostHeader = t.port.empty() ? t.host : t.host + ":" + t.port;
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  if (t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.path = cu.part(CURLUPART_PATH);
  if (t.path.empty()) t.path = "/";
  if (std::string q = cu.part(CURLUPART_QUERY); !q.empty()) t.path += "?" + q;
  return t;
}

std::string dataUrl(std::string_view relay, std::string_view cid) {
  std::string url = std::string(relay) + "/data/";
  for (char ch : cid) {
    const auto c = static_cast<unsigned char>(ch);
    // A path segment's own characters: unreserved, sub-delims, ":" and "@".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    url += plain ? std::string(1, ch) : hex2(c);
  }
  return url;
}

}  // namespace tvx
