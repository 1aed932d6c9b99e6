#include "agent/relay/browser_probe.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "agent/chrome.hpp"
#include "agent/process.hpp"
#include "agent/relay/net.hpp"
#include "agent/sys/as_tuple.hpp"
#include "common/sys/descriptors.hpp"

namespace tvx::relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Room for the answer's status line and headers; a browser's are far smaller.
constexpr std::size_t probeHeaderLimit = 16 * 1024;

}  // namespace

asio::awaitable<std::optional<std::string>> probeBrowser(const AgentProcess& process, Timeline* steps) {
  const auto dt = probeTarget(process, steps);
  if (!dt) co_return std::nullopt;
  const auto port = static_cast<unsigned short>(std::stoul(dt->port));

  beast::basic_stream<tcp, asio::io_context::executor_type> stream(net::context().get_executor());
  // Close-on-exec, so that a browser started meanwhile never holds it.
  const int fd = closeOnExecSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) co_return std::nullopt;
  boost::system::error_code ec;
  stream.socket().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::nullopt;
  }
  // The whole exchange within the probe's limit.
  stream.expires_after(process.timings.chromeProbeTimeout);
  if (auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), tuple); cec)
    co_return std::nullopt;

  http::request<http::empty_body> req{http::verb::get, "/json/version", 11};
  req.set(http::field::host, "127.0.0.1:" + dt->port);
  if (auto [wec, n] = co_await http::async_write(stream, req, tuple); wec) co_return std::nullopt;
  beast::flat_buffer buf(probeHeaderLimit + versionBodyLimit);
  http::response_parser<http::string_body> answer;
  answer.header_limit(probeHeaderLimit);
  answer.body_limit(versionBodyLimit);
  if (auto [rec, n] = co_await http::async_read(stream, buf, answer, tuple); rec) co_return std::nullopt;
  stream.socket().close(ec);
  // Only the browser of that port file names it as its endpoint.
  if (!answersAsBrowser(answer.get().body(), *dt)) co_return std::nullopt;
  if (steps != nullptr) steps->mark(Timeline::probe);
  co_return devtoolsUrl(*dt);
}

}  // namespace tvx::relay
