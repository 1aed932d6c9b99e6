#include "agent/sys/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/sys/descriptors.hpp"

namespace tvx {
namespace {

// libcurl's own process-wide initialisation, which must run once before the
// first handle; it is the library's state, not the agent's.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const HttpRequest* request;
  HttpResponse response;
  bool capped = false;     // stopped reading on purpose at maxBody
  bool sinkFailed = false;  // onBody asked to stop
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    x->response.statusLine = rest;
  }
  return size * count;
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view chunk(data, n);
  if (x->request->onBody) {
    if (!x->request->onBody(chunk)) {
      x->sinkFailed = true;
      return 0;
    }
    return n;
  }
  std::string& body = x->response.body;
  const size_t room = x->request->maxBody - body.size();
  if (n > room) {
    body.append(chunk.substr(0, room));
    x->capped = true;
    return 0;  // ends the transfer; the cap is not an error
  }
  body.append(chunk);
  return n;
}

// Whether the request starts on TLS; the redirects it may follow depend on it.
bool startsHttps(std::string_view url) {
  constexpr std::string_view https = "https:";
  if (url.size() < https.size()) return false;
  for (std::size_t i = 0; i < https.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != https[i]) return false;
  return true;
}

// Only http and https, for the request and for every redirect; and an https
// request stays on https, so a redirect cannot take it (and what it carries)
// off TLS. The system libcurl of macOS 12 (7.77 to 7.79) predates the options'
// string form (7.85) and refuses it, so the older bitmask form stands in
// wherever that happens.
void restrictProtocols(CURL* c, const std::string& url) {
  const bool https = startsHttps(url);
#if LIBCURL_VERSION_NUM >= 0x075500
  if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https") == CURLE_OK)
    return;
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS,
                   static_cast<long>(https ? CURLPROTO_HTTPS : (CURLPROTO_HTTP | CURLPROTO_HTTPS)));
#pragma GCC diagnostic pop
}

// libcurl's sockets, opened close-on-exec so that a child started while an
// exchange is in flight (the browser, for one) never inherits them.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return closeOnExecSocket(address->family, address->socktype, address->protocol);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HttpResponse> httpExchange(const HttpRequest& request) {
  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("http: cannot create a client");
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& h : request.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  // libcurl would add "Expect: 100-continue" to larger bodies and wait for it.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  Exchange x{&request, {}, false, false};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);  // keeps the reason phrase
  restrictProtocols(c, request.url);
#if !defined(__APPLE__)
  // The roots that the WebSocket connections trust too: OpenSSL's default,
  // which SSL_CERT_FILE replaces.
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots != nullptr && *roots != '\0')
    curl_easy_setopt(c, CURLOPT_CAINFO, roots);
#endif
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.followRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.maxRedirects);
  }
  if (request.direct) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  x.response.truncated = x.capped;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.capped)) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (x.sinkFailed) text = "body not accepted: " + text;
    return fail(std::move(text));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.response.status);
  return std::move(x.response);
}

}  // namespace tvx
