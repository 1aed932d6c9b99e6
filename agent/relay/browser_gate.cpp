#include "agent/relay/browser_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "agent/chrome.hpp"
#include "agent/relay/net.hpp"

namespace tvx::relay {
namespace asio = boost::asio;

namespace {

struct Waiter {
  asio::steady_timer wake;  // cancelled when the result is in
  std::optional<Result<std::string>> result;
  explicit Waiter(asio::any_io_executor ex) : wake(std::move(ex), asio::steady_timer::time_point::max()) {}
};

// Network thread only.
struct Gate {
  bool running = false;
  std::vector<std::shared_ptr<Waiter>> waiting;
};

Gate& gate() {
  static Gate g;
  return g;
}

void deliver(const Result<std::string>& result) {
  auto& g = gate();
  g.running = false;
  auto waiting = std::move(g.waiting);
  g.waiting.clear();
  for (auto& w : waiting) {
    w->result = result;
    w->wake.cancel();
  }
}

std::string failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "неизвестная ошибка";
  }
}

void startRun() {
  gate().running = true;
  try {
    net::startThread([] {
      Result<std::string> result = fail("");
      try {
        result = ensureChrome();
      } catch (...) {
        result = fail("локальный Chrome: " + failureText(std::current_exception()));
      }
      asio::post(net::context(), [result] { deliver(result); });
    });
  } catch (...) {
    deliver(fail("не удалось запустить поток: " + failureText(std::current_exception())));
  }
}

}  // namespace

asio::awaitable<Result<std::string>> awaitBrowser() {
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  gate().waiting.push_back(w);
  if (!gate().running) startRun();
  if (!w->result) co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(*w->result);
}

}  // namespace tvx::relay
