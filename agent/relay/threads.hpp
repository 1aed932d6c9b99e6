// How the relay link starts the threads it hands blocking work to (browser
// probes and launches, notifications): detached std::threads, unless a test
// has put another way in to see how callers survive a refusal. Any thread.
#pragma once

#include <functional>
#include <mutex>

namespace tvx::net {

class ThreadStarter {
 public:
  using Custom = std::function<void(std::function<void()>)>;

  // Starts fn on a new detached thread. Throws std::system_error when the
  // system refuses one (a thread limit), or what a custom way throws.
  void operator()(std::function<void()> fn) const;

  // Replaces how threads start; null restores the real way.
  void replace(Custom custom);

 private:
  mutable std::mutex mu_;
  Custom custom_;
};

}  // namespace tvx::net
