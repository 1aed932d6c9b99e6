#include "agent/relay/net.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <thread>

#include "agent/log.hpp"

namespace tvx::net {
namespace {

std::mutex starterMu;
ThreadStarter starter;

}  // namespace

asio::io_context& context() {
  // Leaked on purpose: tunnels run until the process ends, and no exit path
  // waits for them, so the context must outlive every static destructor.
  static asio::io_context* io = [] {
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

void startThread(std::function<void()> fn) {
  ThreadStarter custom;
  {
    std::lock_guard lock(starterMu);
    custom = starter;
  }
  if (custom) return custom(std::move(fn));
  std::thread(std::move(fn)).detach();
}

void setThreadStarter(ThreadStarter s) {
  std::lock_guard lock(starterMu);
  starter = std::move(s);
}

}  // namespace tvx::net
