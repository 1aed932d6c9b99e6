// The tunnel's copy loops between two Beast WebSocket streams, as plain
// completion handlers with no coroutine frame and no post of their own: the
// streaming loop (per piece of a message one read and one write, no heap
// allocation but a copy of the few messages a watch picks out), the guarded
// loop (per whole message one read, a judgement and one write), and the
// outbox through which the guarded loop's answers go back between the
// streaming loop's messages. Beast-heavy: included only by ws.cpp. Runs on
// the streams' (network) thread.
#pragma once

#include <algorithm>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/relay/ws.hpp"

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

// Whole messages, and at last a close frame, to write on a stream that a
// streaming loop writes onto: each goes out between two of the loop's
// messages, never inside one, and in the order given. Refusals are rare, so
// their writes go through type-erased calls. Network thread only.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  using Done = std::function<void(boost::system::error_code)>;
  // Writes one text message on the stream; closes it with a close frame.
  using Write = std::function<void(const std::string& message, Done done)>;
  using Close = std::function<void(int code, const std::string& reason, Done done)>;

  Outbox(Write write, Close close) : write_(std::move(write)), close_(std::move(close)) {}

  // Queues a message; it goes out at once while no loop message is under way.
  void push(std::string message) {
    if (ended_) return;
    queue_.push_back(Item{std::move(message), std::nullopt, nullptr});
    if (!loopBusy_ && !writing_) flush();
  }

  // Queues the close frame after everything queued; done once it is sent and
  // answered (or failed). Nothing is written after it.
  void close(int code, std::string reason, Done done) {
    if (ended_) return done(boost::asio::error::operation_aborted);
    ended_ = true;
    queue_.push_back(Item{std::move(reason), code, std::move(done)});
    if (!loopBusy_ && !writing_) flush();
  }

  // The loop asks before it starts a message: true when it may write now;
  // otherwise resume is called once the outbox is through, with the error
  // its writing met (the loop then ends too).
  bool loopMayStart(Done resume) {
    if (!writing_ && queue_.empty() && !ended_) {
      loopBusy_ = true;
      return true;
    }
    if (ended_ && !writing_ && queue_.empty()) {
      resume(boost::asio::error::operation_aborted);
      return false;
    }
    parked_ = std::move(resume);
    if (!writing_) flush();
    return false;
  }

  // The loop has written a message's last piece, or has ended.
  void loopIdle() {
    loopBusy_ = false;
    if (!writing_ && !queue_.empty()) flush();
  }

 private:
  struct Item {
    std::string text;           // the message, or the close frame's reason
    std::optional<int> code;    // set for the close frame
    Done done;
  };

  void flush() {
    if (queue_.empty()) {
      writing_ = false;
      if (auto resume = std::exchange(parked_, nullptr)) {
        if (ended_) return resume(boost::asio::error::operation_aborted);
        loopBusy_ = true;
        resume({});
      }
      return;
    }
    writing_ = true;
    Item& next = queue_.front();
    auto after = [self = shared_from_this()](boost::system::error_code ec) {
      Item item = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (item.done) item.done(ec);
      if (ec) {
        // The stream is broken: nothing more goes out, and a parked loop ends.
        self->ended_ = true;
        for (auto& rest : self->queue_)
          if (rest.done) rest.done(ec);
        self->queue_.clear();
        self->writing_ = false;
        if (auto resume = std::exchange(self->parked_, nullptr)) resume(ec);
        return;
      }
      self->flush();
    };
    if (next.code)
      close_(*next.code, next.text, std::move(after));
    else
      write_(next.text, std::move(after));
  }

  Write write_;
  Close close_;
  std::deque<Item> queue_;
  bool writing_ = false;   // an item's write is under way
  bool loopBusy_ = false;  // the loop has a message under way
  bool ended_ = false;     // the close frame is queued, or the stream broke
  Done parked_;            // the loop, waiting to start a message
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
  // outbox, when given, holds what else is written on dst: the loop lets it
  // write between its messages. watch, when given, sees whole copies of the
  // messages it picks (WsConn::forwardTo).
  Loop(Src& src, Dst& dst, std::span<unsigned char> space, const bool& closeReceived, TimePoint* firstWrite,
       std::shared_ptr<Outbox> outbox, const WsConn::Watch* watch, Done done)
      : src_(src),
        dst_(dst),
        space_(space),
        closeReceived_(closeReceived),
        firstWrite_(firstWrite),
        outbox_(std::move(outbox)),
        watch_(watch),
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
    // A message's first piece waits while the outbox writes between messages.
    if (!midMessage_ && outbox_ && !outbox_->loopMayStart([this](boost::system::error_code oec) {
          oec ? finish(oec) : write();
        }))
      return;
    write();
  }

  void write() {
    const bool firstPiece = !midMessage_;
    midMessage_ = true;
    lastPiece_ = src_.is_message_done();
    if (watch_ != nullptr) observe(firstPiece);
    // Taken at a message's first piece, kept for its continuation frames.
    dst_.binary(!src_.got_text());
    dst_.async_write_some(lastPiece_, boost::asio::buffer(space_.data(), filled_), Step{this, false});
  }

  void onWrite(boost::system::error_code ec) {
    if (ec) return finish(ec);
    if (lastPiece_) {
      midMessage_ = false;
      if (outbox_) outbox_->loopIdle();
    }
    if (firstWrite_ != nullptr) {
      *firstWrite_ = std::chrono::steady_clock::now();
      firstWrite_ = nullptr;
    }
    filled_ = 0;
    read();
  }

  // The watch's copy of a message it picked, handed over whole before the
  // message's last piece goes out.
  void observe(bool firstPiece) {
    const std::string_view piece(reinterpret_cast<const char*>(space_.data()), filled_);
    if (firstPiece) watching_ = watch_->wants(piece);
    if (!watching_) return;
    watched_.append(piece);
    if (!lastPiece_) return;
    watch_->seen(watched_);
    watching_ = false;
    watched_.clear();
    if (watched_.capacity() > space_.size()) watched_ = std::string();
  }

  void finish(boost::system::error_code ec) {
    if (outbox_) outbox_->loopIdle();
    Done done = std::move(done_);
    delete this;
    std::move(done)(ec);
  }

  Src& src_;
  Dst& dst_;
  std::span<unsigned char> space_;
  const bool& closeReceived_;
  TimePoint* firstWrite_;  // until the first write is done
  std::shared_ptr<Outbox> outbox_;
  const WsConn::Watch* watch_;
  Done done_;
  std::string watched_;   // the watched message so far
  bool watching_ = false;  // the message under way is one the watch picked
  std::size_t filled_ = 0;
  bool midMessage_ = false;  // a message's first piece has gone out, its last not yet
  bool lastPiece_ = false;   // the write under way ends its message
  StepMemory memory_;
};

// A guarded copy's decision on each whole message (WsConn::MessageCheck).
using Checked = WsConn::Checked;
using MessageCheck = WsConn::MessageCheck;

// Copies src's messages to dst whole, each one judged by check before any of
// it is written: a refused one never reaches dst, and its answer goes back on
// src through src's outbox; a replaced one reaches dst as its replacement,
// of the same type. Ends like Loop. A message's room is kept for the
// next one after messages of up to keptBytes, and given back after a larger
// one.
template <class Src, class Dst, class Done>
class GuardedLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t keptBytes = 2 * 1024 * 1024;

  GuardedLoop(Src& src, Dst& dst, const bool& closeReceived, std::shared_ptr<Outbox> srcOutbox, MessageCheck& check,
              TimePoint* firstWrite, Done done)
      : src_(src),
        dst_(dst),
        closeReceived_(closeReceived),
        outbox_(std::move(srcOutbox)),
        check_(check),
        firstWrite_(firstWrite),
        done_(std::move(done)) {}
  GuardedLoop(const GuardedLoop&) = delete;
  GuardedLoop& operator=(const GuardedLoop&) = delete;

  void start() { read(); }

 private:
  struct Step {
    GuardedLoop* loop;
    bool reading;
    using allocator_type = StepAllocator<void>;
    allocator_type get_allocator() const noexcept { return allocator_type(loop->memory_); }
    void operator()(boost::system::error_code ec, std::size_t n) const {
      reading ? loop->onRead(ec, n) : loop->onWrite(ec);
    }
  };

  // A message is read in pieces into all the room the buffer has, at least
  // readBytes or the rest of the frame under way (a message sent as one large
  // frame gets its room at once, not by doubling): reading it whole through
  // the stream's own dynamic-buffer read would take it 1.5 KiB a call. The
  // judgement's padding stays free behind every piece, so the message's end
  // never moves the whole of it to make room for the padding.
  static constexpr std::size_t readBytes = 256 * 1024;
  static constexpr std::size_t padding = WsConn::checkPaddingBytes;
  void read() {
    const std::size_t wanted = std::max(readBytes, src_.read_size_hint(readBytes)) + padding;
    const auto room = buffer_.prepare(std::max(wanted, buffer_.capacity() - buffer_.size()));
    src_.async_read_some(boost::asio::buffer(room.data(), room.size() - padding), Step{this, true});
  }

  void onRead(boost::system::error_code ec, std::size_t n) {
    if (ec) return finish(ec && closeReceived_ ? boost::beast::websocket::error::closed : ec);
    buffer_.commit(n);
    if (!src_.is_message_done()) return read();
    const std::size_t size = buffer_.size();
    const auto pad = buffer_.prepare(padding);
    std::memset(pad.data(), 0, pad.size());
    const auto data = buffer_.data();
    Checked checked = check_(std::string_view(static_cast<const char*>(data.data()), size));
    if (checked.outcome == Checked::Outcome::answer) {
      outbox_->push(std::move(checked.text));
      release();
      return read();
    }
    dst_.binary(!src_.got_text());
    if (checked.outcome == Checked::Outcome::replace) {
      replacement_ = std::move(checked.text);
      return dst_.async_write(boost::asio::buffer(replacement_), Step{this, false});
    }
    dst_.async_write(buffer_.data(), Step{this, false});
  }

  void onWrite(boost::system::error_code ec) {
    if (ec) return finish(ec);
    if (firstWrite_ != nullptr) {
      *firstWrite_ = std::chrono::steady_clock::now();
      firstWrite_ = nullptr;
    }
    release();
    read();
  }

  // The room grows by doubling, so what a message of keptBytes left may be
  // larger; only the pages it touched are resident.
  void release() {
    replacement_.clear();
    if (buffer_.size() > keptBytes)
      buffer_ = boost::beast::flat_buffer();
    else
      buffer_.consume(buffer_.size());
  }

  void finish(boost::system::error_code ec) {
    Done done = std::move(done_);
    delete this;
    std::move(done)(ec);
  }

  Src& src_;
  Dst& dst_;
  const bool& closeReceived_;
  std::shared_ptr<Outbox> outbox_;
  MessageCheck& check_;
  TimePoint* firstWrite_;
  Done done_;
  boost::beast::flat_buffer buffer_;
  std::string replacement_;  // the message written instead, while it is
  StepMemory memory_;
};

}  // namespace tvx::relay::copier
