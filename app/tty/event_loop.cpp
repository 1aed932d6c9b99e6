#include "app/tty/event_loop.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tvx::app::tty {

void EventLoop::post(Work work) {
  std::lock_guard lock(s_->mu);
  s_->posted.push_back(std::move(work));
  s_->wake.notify_all();
}

void EventLoop::postAfter(std::chrono::milliseconds delay, Work work) {
  std::lock_guard lock(s_->mu);
  s_->timed.emplace(Clock::now() + delay, Timed{std::move(work), {}, 0});
  s_->wake.notify_all();
}

std::uint64_t EventLoop::addTimer(std::chrono::milliseconds interval, Work tick) {
  std::lock_guard lock(s_->mu);
  const std::uint64_t id = s_->nextTimer++;
  s_->timed.emplace(Clock::now() + interval, Timed{std::move(tick), interval, id});
  s_->wake.notify_all();
  return id;
}

void EventLoop::cancelTimer(std::uint64_t id) {
  std::lock_guard lock(s_->mu);
  std::erase_if(s_->timed, [id](const auto& entry) { return entry.second.timer == id; });
}

void EventLoop::readInputFrom(int fd) {
  // Detached: it may stay blocked in read() until the process ends, holding only
  // the shared state.
  std::thread([s = s_, fd] {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(s->mu);
      if (n <= 0) {
        if (!pending.empty()) s->lines.push_back(std::move(pending));
        s->inputEnded = true;
        s->wake.notify_all();
        return;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        s->lines.push_back(std::move(line));
        pending.erase(0, nl + 1);
      }
      s->wake.notify_all();
    }
  }).detach();
}

std::optional<std::string> EventLoop::waitLine() {
  std::unique_lock lock(s_->mu);
  s_->wake.wait(lock, [&] { return !s_->lines.empty() || s_->inputEnded; });
  if (s_->lines.empty()) return std::nullopt;
  std::string line = std::move(s_->lines.front());
  s_->lines.pop_front();
  return line;
}

std::optional<EventLoop::Work> EventLoop::takeReady(Clock::time_point now) {
  if (!s_->posted.empty()) {
    Work work = std::move(s_->posted.front());
    s_->posted.pop_front();
    return work;
  }
  if (!s_->timed.empty() && s_->timed.begin()->first <= now) {
    auto node = s_->timed.extract(s_->timed.begin());
    Timed& timed = node.mapped();
    if (timed.timer == 0) return std::move(timed.work);
    // A repeating timer: the next tick is due one interval after this one ran.
    Work copy = timed.work;
    node.key() = now + timed.interval;
    s_->timed.insert(std::move(node));
    return copy;
  }
  return std::nullopt;
}

bool EventLoop::ready() const {
  return s_->stopped || !s_->posted.empty() || !s_->lines.empty() || (s_->inputEnded && !s_->endReported) ||
         (!s_->timed.empty() && s_->timed.begin()->first <= Clock::now());
}

void EventLoop::run(const Work& beforeWait, const std::function<void(std::optional<std::string>)>& onLine) {
  for (;;) {
    std::optional<Work> work;
    std::optional<std::optional<std::string>> line;
    {
      std::lock_guard lock(s_->mu);
      if (s_->stopped) return;
      work = takeReady(Clock::now());
      if (!work) {
        if (!s_->lines.empty()) {
          line.emplace(std::move(s_->lines.front()));
          s_->lines.pop_front();
        } else if (s_->inputEnded && !s_->endReported) {
          s_->endReported = true;
          line.emplace(std::nullopt);
        }
      }
    }
    if (work) {
      (*work)();
      continue;
    }
    if (line) {
      onLine(*line);
      continue;
    }
    beforeWait();
    std::unique_lock lock(s_->mu);
    if (ready()) continue;
    // Any change wakes the wait; the loop then looks again from the top.
    if (s_->timed.empty())
      s_->wake.wait(lock);
    else
      s_->wake.wait_until(lock, s_->timed.begin()->first);
  }
}

void EventLoop::stop() {
  std::lock_guard lock(s_->mu);
  s_->stopped = true;
  s_->wake.notify_all();
}

}  // namespace tvx::app::tty
