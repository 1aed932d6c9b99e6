#include "agent/relay/browser_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "agent/chrome.hpp"
#include "agent/relay/link.hpp"
#include "agent/relay/net.hpp"

namespace tvx::relay {
namespace asio = boost::asio;

struct BrowserGate::Waiter {
  asio::steady_timer wake;  // cancelled when the result is in
  std::optional<Result<std::string>> result;
  explicit Waiter(asio::any_io_executor ex) : wake(std::move(ex), asio::steady_timer::time_point::max()) {}
};

namespace {

void deliver(BrowserGate& g, const Result<std::string>& result) {
  g.running = false;
  auto waiting = std::move(g.waiting);
  g.waiting.clear();
  for (auto& w : waiting) {
    w->result = result;
    w->wake.cancel();
  }
}

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "неизвестная ошибка";
  }
}

void startRun(Link& link, std::shared_ptr<Timeline> steps) {
  link.browser.running = true;
  try {
    link.threads([&link, hold = link.hold(), steps] {
      Result<std::string> result = fail("");
      try {
        result = ensureChrome(link.process, steps.get());
      } catch (...) {
        result = fail("локальный Chrome: " + exceptionText(std::current_exception()));
      }
      asio::post(net::context(), [&link, hold, result] { deliver(link.browser, result); });
    });
  } catch (...) {
    deliver(link.browser, fail("не удалось запустить поток: " + exceptionText(std::current_exception())));
  }
}

}  // namespace

asio::awaitable<Result<std::string>> awaitBrowser(Link& link, std::shared_ptr<Timeline> steps) {
  auto w = std::make_shared<BrowserGate::Waiter>(co_await asio::this_coro::executor);
  link.browser.waiting.push_back(w);
  if (!link.browser.running) startRun(link, std::move(steps));
  if (!w->result) co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(*w->result);
}

}  // namespace tvx::relay
