#include "app/platform/fd_line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tvx::app {
namespace {

// Shared by the reading thread and the reader object; either may go first.
struct Shared {
  std::mutex mu;
  std::condition_variable ended;
  std::deque<std::string> lines;  // read, not handed over yet
  bool atEnd = false;             // the pipe's writers have all gone
  bool closed = false;            // handed over for the last time, or dropped
  std::function<void(std::function<void()>)> post;
  std::function<void(const std::string&)> onLine;

  // Main thread: hands over what has arrived, unless the reader is closed.
  void deliver() {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      batch.swap(lines);
    }
    for (const std::string& line : batch) onLine(line);
  }
};

void readAll(const std::shared_ptr<Shared>& shared, const std::shared_ptr<void>& keepAlive, int fd) {
  (void)keepAlive;  // the descriptor stays open while this thread reads it
  std::string partial;
  bool tooLong = false;  // dropping the rest of an overlong line
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::deque<std::string> complete;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!tooLong) complete.push_back(std::move(partial));
        partial.clear();
        tooLong = false;
      } else if (!tooLong) {
        partial += buf[i];
        if (partial.size() > Platform::maxLineBytes) {
          partial.clear();
          tooLong = true;
        }
      }
    }
    if (complete.empty()) continue;
    std::lock_guard lock(shared->mu);
    if (shared->closed) continue;  // read on to the end, so the writer never blocks
    const bool idle = shared->lines.empty();
    for (auto& line : complete) shared->lines.push_back(std::move(line));
    // One queued delivery covers every line that arrives before it runs.
    if (idle) shared->post([weak = std::weak_ptr<Shared>(shared)] {
      if (auto s = weak.lock()) s->deliver();
    });
  }
  std::lock_guard lock(shared->mu);
  if (!tooLong && !partial.empty()) shared->lines.push_back(std::move(partial));
  shared->atEnd = true;
  shared->ended.notify_all();
}

class FdLineReader final : public LineReader {
 public:
  explicit FdLineReader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~FdLineReader() override {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  FdLineReader(const FdLineReader&) = delete;
  FdLineReader& operator=(const FdLineReader&) = delete;

  void finish(std::chrono::milliseconds limit) override {
    std::deque<std::string> rest;
    {
      std::unique_lock lock(shared_->mu);
      if (shared_->closed) return;
      shared_->ended.wait_for(lock, limit, [&] { return shared_->atEnd; });
      rest.swap(shared_->lines);
      shared_->closed = true;
    }
    for (const std::string& line : rest) shared_->onLine(line);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<LineReader> readLinesFrom(std::shared_ptr<void> keepAlive, int fd,
                                          std::function<void(std::function<void()>)> post,
                                          std::function<void(const std::string&)> onLine) {
  auto shared = std::make_shared<Shared>();
  shared->post = std::move(post);
  shared->onLine = std::move(onLine);
  // Detached: it ends when the last writer closes the pipe, which a reader that
  // gave up waiting must not wait for. It holds what it reads from.
  std::thread(readAll, shared, std::move(keepAlive), fd).detach();
  return std::make_unique<FdLineReader>(std::move(shared));
}

}  // namespace tvx::app
