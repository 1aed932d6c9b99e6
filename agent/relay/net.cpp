#include "agent/relay/net.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <thread>

#include "agent/log.hpp"
#include "agent/relay/session.hpp"

namespace tvx::net {
namespace {

// Every tunnel holds two sockets and every refusal one, beside the agent's
// own descriptors: at the session cap more than the 256 that macOS gives a
// process by default. The soft limit is raised within the hard one; where
// that is lower, dials beyond it fail and are logged like any other.
constexpr rlim_t wantedDescriptors = 1024;
static_assert(2 * relay::maxSessions + relay::maxRefusals + 128 <= wantedDescriptors);

void makeRoomForSessions() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= wantedDescriptors) return;
  r.rlim_cur = std::min(wantedDescriptors, r.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

asio::io_context& context() {
  // Leaked on purpose: tunnels run until the process ends, and no exit path
  // waits for them, so the context must outlive every static destructor.
  static asio::io_context* io = [] {
    makeRoomForSessions();
    auto* ctx = new asio::io_context(1);
    std::thread([ctx] {
      auto guard = asio::make_work_guard(*ctx);
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          // A task's escaped exception must not take the whole agent down.
          logLine({"сбой сетевого потока:", e.what()});
        } catch (...) {
          logLine({"сбой сетевого потока"});
        }
      }
    }).detach();
    return ctx;
  }();
  return *io;
}

void ThreadStarter::operator()(std::function<void()> fn) const {
  Custom custom;
  {
    std::lock_guard lock(mu_);
    custom = custom_;
  }
  if (custom) return custom(std::move(fn));
  std::thread(std::move(fn)).detach();
}

void ThreadStarter::replace(Custom custom) {
  std::lock_guard lock(mu_);
  custom_ = std::move(custom);
}

}  // namespace tvx::net
