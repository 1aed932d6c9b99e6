/*
 * Reads one HTTP request from each connection and answers it with a file under the root or a
 * scripted fault. On a BlockingServer thread, serve() reads the request, answer() records it,
 * picks status and body and writes the header, and writeBody() sends the bytes. The mutex guards
 * the faults, the recorded targets and the hold state. The condition variable works both ways: it
 * tells waitHeld() that a response has reached its cut, and tells held responses to end.
 */
#include "tools/testserver/file_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "tools/testserver/blocking_server.hpp"

namespace tvx::testserver {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

struct FileServer::Impl {
  Impl(fs::path r, std::string m, std::uint16_t port)
      : root(std::move(r)), mount(std::move(m)), server(port, [this](tcp::socket& socket) { serve(socket); }) {}

  fs::path root;
  std::string mount;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, FileFault> faults;
  std::uint64_t faultGeneration = 0;  // bumped when faults are lifted: held responses end
  int holding = 0;
  std::vector<std::string> requested;
  BlockingServer server;  // last: its threads use the members above

  // The body to send: a file streamed from disk or a scripted text.
  struct Source {
    std::ifstream file;
    std::string text;
    bool fromText = false;
    std::size_t size = 0;
  };

  // Sends the smaller of limit and src.size in pieces of up to 64 KiB: with size 100000 and limit
  // 70000 it writes 65536 bytes, then 4464.
  void writeBody(tcp::socket& socket, Source& src, std::size_t limit) {
    std::vector<char> chunk(64 * 1024);
    std::size_t sent = 0;
    boost::system::error_code ec;
    while (sent < limit && sent < src.size) {
      const std::size_t want = std::min({chunk.size(), limit - sent, src.size - sent});
      if (src.fromText) {
        std::copy_n(src.text.data() + sent, want, chunk.data());
      } else if (!src.file.read(chunk.data(), static_cast<std::streamsize>(want))) {
        // The file turned out shorter than the size announced, so the body ends early.
        return;
      }
      asio::write(socket, asio::buffer(chunk.data(), want), ec);
      if (ec) return;
      sent += want;
    }
  }

  void answer(tcp::socket& socket, const http::request<http::empty_body>& req) {
    // The query is dropped for the lookup only: "/a.zip?x=1" is looked up as "/a.zip" but recorded
    // whole.
    std::string path(req.target().substr(0, req.target().find('?')));
    {
      std::lock_guard lock(mu);
      requested.push_back(std::string(req.target()));
    }
    // The added slash keeps mount "/dl" from matching "/dlx/a.zip"; "/dl/a.zip" becomes "/a.zip",
    // the form in which faults are keyed.
    const bool mounted = path.starts_with(mount + "/");
    if (mounted) path = path.substr(mount.size());

    FileFault fault;
    std::uint64_t generation = 0;
    {
      // Fault and generation are copied under one lock. Were clearFaults() to run between the two
      // reads, a lifted fault would pair with the new generation and its hold would miss the
      // release.
      std::lock_guard lock(mu);
      if (auto it = faults.find(path); it != faults.end()) fault = it->second;
      generation = faultGeneration;
    }

    Source src;
    int status = 200;
    const fs::path file = root / path.substr(path.empty() ? 0 : 1);
    // A scripted status skips the file checks, so a redirect needs no file behind its path.
    if (fault.status != 0) {
      status = fault.status;
    } else if (!mounted || path.find("..") != std::string::npos || !fs::is_regular_file(file)) {
      status = 404;
    }
    // A body without a status still leaves 404 in place when the file is missing.
    if (fault.body) {
      src.text = *fault.body;
      src.fromText = true;
      src.size = src.text.size();
    } else if (status == 200) {
      src.file.open(file, std::ios::binary);
      std::error_code ec;
      src.size = static_cast<std::size_t>(fs::file_size(file, ec));
    } else {
      src.text = std::to_string(status) + "\n";
      src.fromText = true;
      src.size = src.text.size();
    }

    http::response<http::empty_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "application/octet-stream");
    if (!fault.location.empty()) res.set(http::field::location, fault.location);
    // The full size is announced even if the body is cut: size 1000 with cutAfter 300 promises
    // 1000 bytes and sends 300.
    res.content_length(src.size);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> sr{res};
    boost::system::error_code ec;
    http::write_header(socket, sr, ec);
    if (ec) return;
    writeBody(socket, src, fault.cutAfter);
    // With cutAfter at its default nothing is left to send, so hold alone has no effect.
    if (fault.hold && fault.cutAfter < src.size) {
      std::unique_lock lock(mu);
      ++holding;
      changed.notify_all();
      // Waiting releases the mutex, so faults can be changed meanwhile. Comparing generations
      // releases this response even if a new fault is set straight after the clearing.
      changed.wait(lock, [&] { return server.stopping() || faultGeneration != generation; });
      --holding;
    }
  }

  void serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (!ec) answer(socket, req);
  }
};

namespace {
// Turns "/dl/" into "/dl" and "/" into "", so that the slash added in answer() is the only one.
std::string withoutTrailingSlashes(std::string mount) {
  while (!mount.empty() && mount.back() == '/') mount.pop_back();
  return mount;
}
}  // namespace

FileServer::FileServer(fs::path root, std::string mount, std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(root), withoutTrailingSlashes(std::move(mount)), port)) {}

FileServer::~FileServer() {
  // Held responses end at once.
  impl_->server.stop([impl = impl_.get()] {
    // Taking the lock first means a response that has just tested its condition is already waiting
    // and gets the wake-up.
    std::lock_guard lock(impl->mu);
    impl->changed.notify_all();
  });
}

std::string FileServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->server.port()) + impl_->mount;
}

std::uint16_t FileServer::port() const { return impl_->server.port(); }

const fs::path& FileServer::root() const { return impl_->root; }

// Replaces an earlier fault for the path; a response that has already copied its fault keeps the
// old one.
void FileServer::fault(const std::string& path, FileFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[path] = std::move(fault);
}

void FileServer::clearFaults() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
    ++impl_->faultGeneration;
  }
  impl_->changed.notify_all();
}

std::vector<std::string> FileServer::requested() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requested;
}

bool FileServer::waitHeld(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->holding > 0; });
}

}  // namespace tvx::testserver
