// The agent's network thread: one io_context that runs every WebSocket of the
// process (control connection, tunnels) for the life of the process, and the
// way coroutines on it hand blocking work to a thread of its own.
// Includes Asio's coroutine support: only for the relay's own sources.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

namespace tvx::net {

namespace asio = boost::asio;

// The io_context of the network thread, started on first use. It is never
// stopped or destroyed: the process ends with it running.
asio::io_context& context();

// Runs fn on a new thread and resumes the awaiting coroutine on the network
// thread with its result. For work that blocks (browser launch, probes,
// notifications), which must never run on the network thread.
template <class Fn>
auto offThread(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [fn = std::move(fn)](auto handler) mutable {
          std::thread([fn = std::move(fn), handler = std::move(handler)]() mutable {
            fn();
            asio::post(context(), std::move(handler));
          }).detach();
        },
        asio::use_awaitable);
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [fn = std::move(fn)](auto handler) mutable {
          std::thread([fn = std::move(fn), handler = std::move(handler)]() mutable {
            R result = fn();
            asio::post(context(), [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          }).detach();
        },
        asio::use_awaitable);
  }
}

}  // namespace tvx::net
