// Serves the files of one folder over HTTP/1.1 on 127.0.0.1, streamed from disk:
// the update server's VERSION, digest and archive for tests and the local
// service. Tests script faults per path: a status, a redirect, another body, a
// body cut short or held half-sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvx::testserver {

struct FileFault {
  int status = 0;                     // non-zero: answer with this status instead of the file
  std::string location;               // with status: a Location header (a redirect)
  std::optional<std::string> body;    // served instead of the file's content
  // Announce the whole length but send only this many bytes of the body, then
  // close the connection (held: wait until the fault is lifted or the server stops).
  std::size_t cutAfter = std::numeric_limits<std::size_t>::max();
  bool hold = false;
};

class FileServer {
 public:
  // Serves root/<name> at mount + "/<name>"; every other target is 404.
  explicit FileServer(std::filesystem::path root, std::string mount = "", std::uint16_t port = 0);
  ~FileServer();  // stops accepting, cuts open connections, joins every thread
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>" + mount: the base of the files
  std::uint16_t port() const;
  const std::filesystem::path& root() const;

  // Scripts the answer for the path below the mount ("/TavrixBrowser.zip").
  void fault(const std::string& path, FileFault fault);
  // Back to plain serving; held responses end (cut off).
  void clearFaults();

  // Request targets in the order they came, mount included.
  std::vector<std::string> requested() const;
  // Waits until a response is being held at its cut; false after limit.
  bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvx::testserver
