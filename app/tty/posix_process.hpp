// Child processes, pipes and output files on POSIX systems, for the terminal
// stand-in (and the tests that run real agents): the platform's interface over
// the system layer (common/sys), one watcher thread per child that reaps it and
// reports its end.
#pragma once

#include <memory>
#include <mutex>

#include "app/platform/platform.hpp"
#include "common/sys/fd.hpp"

namespace tvx::app::posix {

// Both ends of a pipe, close-on-exec. A child gets one end; the launch closes
// this process's copy of it.
class PosixPipe final : public Pipe {
 public:
  static Result<std::shared_ptr<PosixPipe>> create();
  PosixPipe(const PosixPipe&) = delete;
  PosixPipe& operator=(const PosixPipe&) = delete;

  Result<> write(std::string_view bytes) override;
  std::string readToEnd() override;

  int readFd() const { return ends_.read.get(); }
  int writeFd() const { return ends_.write.get(); }
  void closeRead() { ends_.read.reset(); }
  void closeWrite() { ends_.write.reset(); }

 private:
  explicit PosixPipe(PipeEnds ends) : ends_(std::move(ends)) {}
  PipeEnds ends_;
};

class PosixFile final : public FileHandle {
 public:
  // Opens for writing in append mode (close-on-exec); null when it cannot.
  static std::shared_ptr<PosixFile> openForAppending(const std::filesystem::path& file);
  int fd() const { return fd_.get(); }

 private:
  explicit PosixFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Starts children and delivers their ends. Termination callbacks run on the
// watcher threads while the launcher exists; once it is destroyed they are
// dropped, so a callback never reaches an owner that has gone.
class Launcher {
 public:
  Launcher();
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The child starts with default signal handling and nothing blocked, whatever
  // this process has set up (SIGPIPE ignored, say). Error: the system's reason.
  Result<std::shared_ptr<ChildProcess>> launch(ProcessSpec spec);

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
};

}  // namespace tvx::app::posix
