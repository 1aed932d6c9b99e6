// Descriptor ownership: UniqueFd closes the one descriptor it owns; pipes with
// both ends close-on-exec; whole writes and reads that go on after a signal
// interrupts them. Any thread, on descriptors it owns.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace tvx {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor owned (if any) and owns fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// A pipe, both ends close-on-exec. Error: "pipe: <reason>", code errno.
Result<PipeEnds> makePipe();

// Writes all of bytes. Error: "write: <reason>", code errno (EPIPE when the
// reader has gone, provided SIGPIPE is ignored).
Result<> writeAll(int fd, std::string_view bytes);

// Appends what fd gives to out until its end. Error: "read: <reason>", code
// errno; out then holds what arrived before.
Result<> readToEnd(int fd, std::string& out);

}  // namespace tvx
