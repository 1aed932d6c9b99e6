#include "agent/relay/net.hpp"

#include <boost/asio/executor_work_guard.hpp>

namespace tvx::net {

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
        } catch (...) {
          // A coroutine's escaped exception must not take the whole agent down.
        }
      }
    }).detach();
    return ctx;
  }();
  return *io;
}

}  // namespace tvx::net
