// The tunnel's copy loop between two Beast WebSocket streams, as plain
// completion handlers: per piece of a message one read and one write, with
// no coroutine frame, no heap allocation and no post of its own. Beast-heavy:
// included only by ws.cpp. Runs on the streams' (network) thread.
#pragma once

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <new>
#include <span>
#include <utility>

namespace tvx::relay::copier {

// Room for the copy loop's operation under way. A loop has one read or one
// write in flight, and Asio frees an operation's memory before it calls the
// handler, so one block serves each next step; anything else (a larger
// operation, a pong Beast parks beside it) takes the heap. The largest step,
// a masked write with its gather list over plain TCP, takes 1248 bytes; TLS
// adds its own layer, hence the margin.
class StepMemory {
 public:
  void* allocate(std::size_t bytes) {
    if (!used_ && bytes <= sizeof block_) {
      used_ = true;
      return block_;
    }
    return ::operator new(bytes);
  }
  void deallocate(void* p) {
    if (p == block_)
      used_ = false;
    else
      ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char block_[4096];
  bool used_ = false;
};

template <class T>
struct StepAllocator {
  using value_type = T;
  StepMemory* memory;
  explicit StepAllocator(StepMemory& m) noexcept : memory(&m) {}
  template <class U>
  StepAllocator(const StepAllocator<U>& other) noexcept : memory(other.memory) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) noexcept { memory->deallocate(p); }
  template <class U>
  bool operator==(const StepAllocator<U>& other) const noexcept {
    return memory == other.memory;
  }
};

// Copies src's messages to dst until a read or write fails, then calls done
// with the failure. A read's failure after the peer's close frame is
// websocket::error::closed, however the wait for the peer's end of TCP ended.
// The time of the first write goes to firstWrite, when given. Owns itself
// from start() to done.
template <class Src, class Dst, class Done>
class Loop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  Loop(Src& src, Dst& dst, std::span<unsigned char> space, const bool& closeReceived, TimePoint* firstWrite,
       Done done)
      : src_(src),
        dst_(dst),
        space_(space),
        closeReceived_(closeReceived),
        firstWrite_(firstWrite),
        done_(std::move(done)) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void start() { read(); }

 private:
  // The completion handler of each step; its memory comes from the loop.
  struct Step {
    Loop* loop;
    bool reading;
    using allocator_type = StepAllocator<void>;
    allocator_type get_allocator() const noexcept { return allocator_type(loop->memory_); }
    void operator()(boost::system::error_code ec, std::size_t n) const {
      reading ? loop->onRead(ec, n) : loop->onWrite(ec);
    }
  };

  void read() {
    src_.async_read_some(boost::asio::buffer(space_.data() + filled_, space_.size() - filled_), Step{this, true});
  }

  // A piece is the space full, or the rest of a message. Bytes of an
  // unfinished message wait in the space until it is full: the peer acts on
  // whole messages, so sending them sooner gains nothing, and asking the
  // socket how much has arrived would cost a system call per piece.
  void onRead(boost::system::error_code ec, std::size_t n) {
    if (ec) return finish(ec && closeReceived_ ? boost::beast::websocket::error::closed : ec);
    filled_ += n;
    if (!src_.is_message_done() && filled_ < space_.size()) return read();
    // Taken at a message's first piece, kept for its continuation frames.
    dst_.binary(!src_.got_text());
    dst_.async_write_some(src_.is_message_done(), boost::asio::buffer(space_.data(), filled_), Step{this, false});
  }

  void onWrite(boost::system::error_code ec) {
    if (ec) return finish(ec);
    if (firstWrite_ != nullptr) {
      *firstWrite_ = std::chrono::steady_clock::now();
      firstWrite_ = nullptr;
    }
    filled_ = 0;
    read();
  }

  void finish(boost::system::error_code ec) {
    Done done = std::move(done_);
    delete this;
    std::move(done)(ec);
  }

  Src& src_;
  Dst& dst_;
  std::span<unsigned char> space_;
  const bool& closeReceived_;
  TimePoint* firstWrite_;  // until the first write is done
  Done done_;
  std::size_t filled_ = 0;
  StepMemory memory_;
};

}  // namespace tvx::relay::copier
