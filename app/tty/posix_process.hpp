// Child processes, pipes and output files on POSIX systems, for the terminal
// stand-in (and the tests that run real agents): posix_spawn with an argument
// vector and no shell, one watcher thread per child that reaps it and reports its end.
#pragma once

#include <memory>
#include <mutex>

#include "app/platform/platform.hpp"

namespace tvx::app::posix {

// Both ends of a pipe, close-on-exec. A child gets one end; the launch closes
// this process's copy of it.
class PosixPipe final : public Pipe {
 public:
  static Result<std::shared_ptr<PosixPipe>> create();
  ~PosixPipe() override;
  PosixPipe(const PosixPipe&) = delete;
  PosixPipe& operator=(const PosixPipe&) = delete;

  Result<> write(std::string_view bytes) override;
  std::string readToEnd() override;

  int readFd() const { return readFd_; }
  int writeFd() const { return writeFd_; }
  void closeRead();
  void closeWrite();

 private:
  PosixPipe(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  int readFd_;
  int writeFd_;
};

class PosixFile final : public FileHandle {
 public:
  // Opens for writing in append mode (close-on-exec); null when it cannot.
  static std::shared_ptr<PosixFile> openForAppending(const std::filesystem::path& file);
  ~PosixFile() override;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  int fd() const { return fd_; }

 private:
  explicit PosixFile(int fd) : fd_(fd) {}
  int fd_;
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

// Runs the program (searched on PATH) with every stream on the null device and
// reaps it on a thread of its own; the caller neither waits nor hears of it.
bool startDetached(const std::vector<std::string>& argv);

// The first executable of that name on PATH, or empty.
std::filesystem::path findOnPath(const std::string& name);

}  // namespace tvx::app::posix
