/*
 * Wraps file-system calls so that a failure names the step, the path and the reason. Reads and
 * writes run through readToEnd and writeAll; ioError then rewords their errors with the path and
 * keeps the errno as code. A replacement goes through temporary, mode, data, optional sync, close
 * and rename in that order, so the target is touched only by the last step.
 */
#include "common/sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/sys/fd.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {
std::unexpected<Error> ioError(std::string_view what, const fs::path& path, int err) {
  return fail(std::string(what) + " " + path.string() + ": " + std::strerror(err), err);
}

Result<> writeTo(int fd, std::string_view data, const fs::path& path) {
  if (auto written = writeAll(fd, data); !written) return ioError("write", path, written.error().code);
  return {};
}

// Closes fd, reporting what the close says (a delayed write error, say).
Result<> closeChecked(UniqueFd fd, const fs::path& path) {
  // release empties fd first; otherwise its destructor would close the same number again, perhaps
  // after another thread had been given it.
  if (::close(fd.release()) != 0) return ioError("close", path, errno);
  return {};
}

// Opens the temporary that replaceFile writes first: a fresh one beside path,
// or the caller's own.
Result<std::pair<UniqueFd, fs::path>> openTemporary(const fs::path& path, const Replacement& how, mode_t mode) {
  if (how.temporary.empty()) {
    // mkostemp fills in the six X in tmpl's own buffer, so tmpl afterwards names the file that was
    // created.
    std::string tmpl = path.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) return ioError("create", tmpl, errno);
    return std::pair{std::move(fd), fs::path(tmpl)};
  }
  UniqueFd fd(::open(how.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return ioError("open", how.temporary, errno);
  return std::pair{std::move(fd), how.temporary};
}
}  // namespace

Result<std::string> readFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ioError("open", path, errno);
  std::string out;
  if (auto read = readToEnd(fd.get(), out); !read) return ioError("read", path, read.error().code);
  return out;
}

Result<> writeFile(const fs::path& path, std::string_view data, mode_t mode, AtLink atLink) {
  const int noFollow = atLink == AtLink::refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | noFollow, mode));
  if (!fd) return ioError("open", path, errno);
  auto written = writeTo(fd.get(), data, path);
  auto closed = closeChecked(std::move(fd), path);
  // The file is closed even after a failed write, and the write's error, being the earlier one, is
  // the one reported.
  return written ? closed : written;
}

Result<> replaceFile(const fs::path& path, std::string_view data, mode_t mode, const Replacement& how) {
  auto opened = openTemporary(path, how, mode);
  if (!opened) return std::unexpected(opened.error());
  auto& [fd, tmp] = *opened;
  // On failure removes the temporary, the caller's own included.
  auto done = [&](Result<> r) {
    if (!r) ::unlink(tmp.c_str());
    return r;
  };
  // mkostemp ignores mode, and open applies it through the umask and only to a new file, so it is
  // set here, before any data goes in.
  if (::fchmod(fd.get(), mode) != 0) return done(ioError("chmod", tmp, errno));
  auto written = writeTo(fd.get(), data, tmp);
  if (written && how.sync && ::fsync(fd.get()) != 0) written = ioError("sync", tmp, errno);
  // Closed before the rename, so that an error reported only by close still leaves path untouched.
  auto closed = closeChecked(std::move(fd), tmp);
  if (!written) return done(written);
  if (!closed) return done(closed);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return done(ioError("rename", path, errno));
  return {};
}

void makeFolders(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For /a/b the turns are /, /a and /a/b; the root needs no mkdir.
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return;
  }
}

void makePrivateFolder(const fs::path& dir) {
  makeFolders(dir, 0700);
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != 0700)
    ::chmod(dir.c_str(), 0700);
}

fs::path findOnPath(std::string_view name) {
  const char* raw = std::getenv("PATH");
  const std::string_view path = raw != nullptr ? raw : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    std::error_code ec;
    // An empty entry, as in "/bin::/usr/bin", is skipped. Folders can pass X_OK too, hence the
    // check for a regular file.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate, ec)) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace tvx
