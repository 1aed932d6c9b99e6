// The agent's network thread: one io_context that runs every WebSocket of the
// process (control connection, tunnels) for the life of the process, and the
// way coroutines on it hand blocking work to a thread of its own.
// Includes Asio's coroutine support: only for the relay's own sources.
//
// The io_context is one of the two things in the agent that are process-wide
// (the log sink is the other): one network thread serves the process from the
// first dial to the end, tunnels outlive the control connection and every
// caller that opened them, and no exit path waits for them, so the context is
// never stopped or destroyed and belongs to no object that could end first.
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

#include "agent/relay/threads.hpp"

namespace tvx::net {

namespace asio = boost::asio;

// The io_context of the network thread, started on first use. It is never
// stopped or destroyed: the process ends with it running. An exception that
// escapes a task on it is logged, and the thread goes on.
asio::io_context& context();

// Runs fn on a thread that start starts and resumes the awaiting coroutine on the
// network thread with its result. For work that blocks (probes,
// notifications), which must never run on the network thread. When no thread
// can be started, or fn throws, the co_await throws that exception inside the
// coroutine, where the caller's own handling runs. R must be default
// constructible.
template <class Fn>
auto offThread(const ThreadStarter& start, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&start, fn = std::move(fn)](auto handler) mutable {
          using Handler = decltype(handler);
          // Shared, so the handler outlives a thread that never started.
          auto job = std::make_shared<std::pair<Fn, Handler>>(std::move(fn), std::move(handler));
          auto finish = [job](std::exception_ptr e) {
            asio::post(context(), [job, e] { std::move(job->second)(e); });
          };
          try {
            start([job, finish] {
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
        [&start, fn = std::move(fn)](auto handler) mutable {
          using Handler = decltype(handler);
          auto job = std::make_shared<std::pair<Fn, Handler>>(std::move(fn), std::move(handler));
          auto finish = [job](std::exception_ptr e, R result) {
            asio::post(context(), [job, e, result = std::move(result)]() mutable {
              std::move(job->second)(e, std::move(result));
            });
          };
          try {
            start([job, finish] {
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
