#include "agent/relay/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>

#include "agent/chrome.hpp"
#include "agent/log.hpp"
#include "agent/relay/hdr.hpp"
#include "agent/relay/net.hpp"
#include "agent/relay/ws.hpp"
#include "agent/status.hpp"

namespace tvx::relay {
namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A copier keeps its buffer for the next message up to this size: growing it
// again costs a copy and fresh pages for every large message (DevTools
// screenshots run to several MiB). Larger buffers are given back after their
// message, so a tunnel never sits on a 64 MiB message's memory.
constexpr std::size_t keptBufferBytes = 16 << 20;

struct Tunnel {
  std::shared_ptr<WsConn> browser;
  std::shared_ptr<WsConn> relay;
  asio::steady_timer ended;  // the end signal: cancelled by each copier's notice
  int notices = 0;

  Tunnel(std::shared_ptr<WsConn> b, std::shared_ptr<WsConn> r, asio::any_io_executor ex)
      : browser(std::move(b)), relay(std::move(r)), ended(ex, asio::steady_timer::time_point::max()) {}

  void notice() {
    ++notices;
    ended.cancel();
  }
};

// Copies whole messages from source to destination, type and bytes unchanged,
// until either fails; then posts its notice. The tunnel is held so both
// connections live until the last copier has ended.
asio::awaitable<void> pipe(std::shared_ptr<Tunnel> t, WsConn& destination, WsConn& source) {
  boost::beast::flat_buffer buf;
  for (;;) {
    bool binary = false;
    if (co_await source.read(buf, binary)) break;
    if (co_await destination.write(buf.data(), binary)) break;
    buf.consume(buf.size());
    if (buf.capacity() > keptBufferBytes) buf.shrink_to_fit();
  }
  t->notice();
}

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

asio::awaitable<void> runSession(Config record, std::string cid) {
  if (pausedFlag()) co_return;
  auto url = co_await net::offThread([] { return ensureChrome(); });
  if (!url) {
    logLine({"сеанс", cid, ":", url.error().text});
    co_return;
  }
  auto browser = co_await WsConn::dial(*url, {});
  if (!browser) {
    logLine({"локальный Chrome:", browser.error().text});
    co_return;
  }
  (*browser)->readLimit(sessionReadLimit);
  auto relay = co_await WsConn::dial(record.Relay + "/data/" + cid, hdr(record));
  if (!relay) {
    (*browser)->cut();
    logLine({"сервер (данные):", relay.error().text});
    co_return;
  }
  (*relay)->readLimit(sessionReadLimit);
  logLine({"сеанс", cid, "открыт"});
  changeSessions(+1);
  setStatus({"last_session", unixNow()});

  auto t = std::make_shared<Tunnel>(*browser, *relay, co_await asio::this_coro::executor);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, pipe(t, *t->browser, *t->relay), asio::detached);
  asio::co_spawn(ex, pipe(t, *t->relay, *t->browser), asio::detached);
  if (t->notices == 0) co_await t->ended.async_wait(tuple);

  // The other copier fails on its blocked read or write; nobody waits for it.
  t->browser->cut();
  t->relay->cut();
  logLine({"сеанс", cid, "закрыт"});
  changeSessions(-1);
  setStatus();
}

}  // namespace

void openSession(const Config& record, const std::string& cid) {
  asio::co_spawn(net::context(), runSession(record, cid), asio::detached);
}

}  // namespace tvx::relay
