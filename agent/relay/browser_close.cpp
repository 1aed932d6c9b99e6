#include "agent/relay/browser_close.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "agent/chrome.hpp"
#include "agent/chrome_profile.hpp"
#include "agent/log.hpp"
#include "agent/process.hpp"
#include "agent/relay/net.hpp"
#include "agent/relay/ws.hpp"

namespace tvx::relay {
namespace asio = boost::asio;

namespace {

bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The browser's own way out: it closes its windows and ends. Its answer (or
// the end of the connection) is awaited within limit; the process's end is
// what counts.
asio::awaitable<bool> askToClose(Dialer& dialer, std::string url, std::chrono::milliseconds limit) {
  auto conn = co_await WsConn::dial(dialer, std::move(url), {}, IdleCheck::off);
  if (!conn) co_return false;
  const std::string command = R"({"id":1,"method":"Browser.close"})";
  if (co_await (*conn)->write(asio::buffer(command), false)) co_return false;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  deadline.async_wait([c = *conn](const boost::system::error_code& ec) {
    if (!ec) c->cut();
  });
  boost::beast::flat_buffer answer;
  bool binary = false;
  co_await (*conn)->read(answer, binary);
  deadline.cancel();
  (*conn)->cut();
  co_return true;
}

}  // namespace

void closeBrowser(AgentProcess& process) {
  const auto& t = process.timings;
  // The browser's process, by its profile's lock, when this host holds it.
  std::optional<pid_t> pid;
  if (const auto lock = readProfileLock(process.settings.profileDir); lock && lock->host == thisHostName() &&
                                                                         running(lock->pid))
    pid = lock->pid;
  const auto target = probeTarget(process);
  if (!pid && !target) return;

  bool asked = false;
  if (target) {
    Dialer dialer(t);
    try {
      asked = asio::co_spawn(net::context(), askToClose(dialer, devtoolsUrl(*target), t.browserCloseWait),
                             asio::use_future)
                  .get();
    } catch (const std::exception&) {
      asked = false;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + t.browserCloseWait;
  const auto ended = [&] { return pid ? !running(*pid) : !probeTarget(process); };
  while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(t.browserClosePoll);
  if (ended()) {
    logLine({"Chrome закрыт"});
    return;
  }
  if (!pid) {
    logLine({"Chrome не закрылся:", asked ? "нет ответа на Browser.close" : "нет связи с его портом"});
    return;
  }
  // Its whole group when it leads one (started by the agent, or by Launch
  // Services), so that its helpers go with it.
  const pid_t group = ::getpgid(*pid);
  if (group == *pid)
    ::kill(-group, SIGKILL);
  else
    ::kill(*pid, SIGKILL);
  logLine({"Chrome не закрылся за", std::to_string(t.browserCloseWait.count() / 1000), "с: процесс",
           std::to_string(*pid), "завершён"});
}

}  // namespace tvx::relay
