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
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tvx::net {

namespace asio = boost::asio;

// The io_context of the network thread, started on first use. It is never
// stopped or destroyed: the process ends with it running. An exception that
// escapes a task on it is logged, and the thread goes on.
asio::io_context& context();

// Starts fn on a new detached thread. Throws std::system_error when the system
// refuses one (a thread limit). Any thread.
void startThread(std::function<void()> fn);

// Replaces how startThread starts threads (null restores the real one), so
// tests can see how callers survive a refusal. Set before the code under test
// runs.
using ThreadStarter = std::function<void(std::function<void()>)>;
void setThreadStarter(ThreadStarter starter);

// Runs fn on a thread of its own and resumes the awaiting coroutine on the
// network thread with its result. For work that blocks (probes,
// notifications), which must never run on the network thread. When no thread
// can be started, or fn throws, the co_await throws that exception inside the
// coroutine, where the caller's own handling runs. R must be default
// constructible.
template <class Fn>
auto offThread(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [fn = std::move(fn)](auto handler) mutable {
          using Handler = decltype(handler);
          // Shared, so the handler outlives a thread that never started.
          auto job = std::make_shared<std::pair<Fn, Handler>>(std::move(fn), std::move(handler));
          auto finish = [job](std::exception_ptr e) {
            asio::post(context(), [job, e] { std::move(job->second)(e); });
          };
          try {
            startThread([job, finish] {
              std::exception_ptr failure;
              try {
                job->first();
              } catch (...) {
                failure = std::current_exception();
              }
              finish(failure);
            });
          } catch (...) {
            finish(std::current_exception());
          }
        },
        asio::use_awaitable);
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [fn = std::move(fn)](auto handler) mutable {
          using Handler = decltype(handler);
          auto job = std::make_shared<std::pair<Fn, Handler>>(std::move(fn), std::move(handler));
          auto finish = [job](std::exception_ptr e, R result) {
            asio::post(context(), [job, e, result = std::move(result)]() mutable {
              std::move(job->second)(e, std::move(result));
            });
          };
          try {
            startThread([job, finish] {
              try {
                finish(nullptr, job->first());
              } catch (...) {
                finish(std::current_exception(), R{});
              }
            });
          } catch (...) {
            finish(std::current_exception(), R{});
          }
        },
        asio::use_awaitable);
  }
}

}  // namespace tvx::net
