#include "agent/update/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/sys/http.hpp"
#include "common/text/text.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {


std::unexpected<Error> ioError(std::string_view what, const fs::path& path, int err) {
  return fail(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void add(std::string_view data) {
    if (ctx_) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
  }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int size = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md.data(), &size) != 1) return "";
    return hexLower({reinterpret_cast<const char*>(md.data()), size});
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Where the body goes: the archive file, opened when the first bytes arrive,
// and the digest.
class ArchiveSink {
 public:
  ArchiveSink(int folder, std::string name, fs::path path)
      : folder_(folder), name_(std::move(name)), path_(std::move(path)) {}
  ~ArchiveSink() { close(); }
  ArchiveSink(const ArchiveSink&) = delete;
  ArchiveSink& operator=(const ArchiveSink&) = delete;

  bool open() {
    if (fd_ >= 0) return true;
    fd_ = ::openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) error_ = ioError("open", path_, errno).error();
    return fd_ >= 0;
  }

  bool write(std::string_view chunk) {
    if (!open()) return false;
    digest_.add(chunk);
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = ioError("write", path_, errno).error();
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // A failure to close is of no interest: every byte was written already.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const std::optional<Error>& error() const { return error_; }
  std::string hex() { return digest_.hex(); }

 private:
  int folder_;
  std::string name_;
  fs::path path_;
  int fd_ = -1;
  Sha256 digest_;
  std::optional<Error> error_;
};

}  // namespace

Result<std::string> downloadArchive(const std::string& url, int folder, const std::string& name, const fs::path& file,
                                    std::chrono::milliseconds timeLimit, std::uint64_t limit) {
  ArchiveSink sink(folder, name, file);
  std::uint64_t received = 0;
  std::optional<Error> tooLong;
  HttpRequest request;
  request.url = url;
  request.timeout = timeLimit;
  request.followRedirects = true;
  // The status is known only once the exchange is over, so the body of a
  // refused request may reach the file too; it goes with the staging folder.
  request.onBody = [&](std::string_view chunk) {
    received += chunk.size();
    if (received > limit) {
      tooLong = Error{"скачивание: архив больше " + std::to_string(limit) + " байт"};
      return false;
    }
    return sink.write(chunk);
  };
  auto response = httpExchange(request);
  if (tooLong) return std::unexpected(*tooLong);
  if (sink.error()) return std::unexpected(*sink.error());
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return fail("скачивание: HTTP " + std::to_string(response->status));
  if (!sink.open()) return std::unexpected(*sink.error());  // an empty archive is still a file
  sink.close();
  return sink.hex();
}

}  // namespace tvx
