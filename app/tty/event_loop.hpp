// The terminal stand-in's main thread: a queue of posted work, delayed work and
// repeating timers, and the lines typed on standard input, served in that order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tvx::app::tty {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Work = std::function<void()>;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread.
  void post(Work work);
  void postAfter(std::chrono::milliseconds delay, Work work);
  // Main thread. The timer runs until cancelled.
  std::uint64_t addTimer(std::chrono::milliseconds interval, Work tick);
  void cancelTimer(std::uint64_t id);

  // Starts the thread that reads lines from the file descriptor (standard input).
  void readInputFrom(int fd);
  // Blocks the main thread, with no other work served, until a line comes; none
  // at the end of input. Used by modal prompts.
  std::optional<std::string> waitLine();

  // Serves work until stop(). beforeWait runs whenever the loop is about to sleep;
  // onLine gets each line typed while no prompt waits, and none once at the end of input.
  void run(const Work& beforeWait, const std::function<void(std::optional<std::string>)>& onLine);
  void stop();

 private:
  struct Timed {
    Work work;
    std::chrono::milliseconds interval{0};  // zero: runs once
    std::uint64_t timer = 0;                // non-zero for a repeating timer
  };
  // Shared with the input reader, which may outlive the loop while blocked in read().
  struct State {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<Work> posted;
    std::multimap<Clock::time_point, Timed> timed;
    std::uint64_t nextTimer = 1;
    std::deque<std::string> lines;
    bool inputEnded = false;
    bool endReported = false;
    bool stopped = false;
  };
  std::optional<Work> takeReady(Clock::time_point now);
  bool ready() const;

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace tvx::app::tty
