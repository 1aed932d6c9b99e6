/*
 * Wraps POSIX file calls so that callers get whole-file results. Reading and writing report
 * failures as an Error built from the path and errno, while the folder functions stay silent. Both
 * writers share one loop that finishes partial writes; the replacing one fills a temporary file
 * first and renames it last.
 */
#include "agent/sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tvx {
namespace fs = std::filesystem;

namespace {
std::unexpected<Error> ioError(std::string_view what, const fs::path& path, int err) {
  return fail(std::string(what) + " " + path.string() + ": " + std::strerror(err), err);
}

Result<> writeAll(int fd, std::string_view data, const fs::path& path) {
  // write may take fewer bytes than asked: if 4 of 10 go out, the remaining 6 are offered again.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ioError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

Result<std::string> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ioError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return ioError("read", path, err);
    }
  }
  ::close(fd);
  return out;
}

Result<> writeFile(const fs::path& path, std::string_view data, mode_t mode, AtLink atLink) {
  const int noFollow = atLink == AtLink::refuse ? O_NOFOLLOW : 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | noFollow, mode);
  if (fd < 0) return ioError("open", path, errno);
  auto written = writeAll(fd, data, path);
  // close can report a late write failure; an earlier error takes precedence over it.
  if (::close(fd) != 0 && written) return ioError("close", path, errno);
  return written;
}

Result<> replaceFile(const fs::path& path, std::string_view data, mode_t mode) {
  // The temporary name sits in the same folder because rename cannot cross file systems.
  std::string tmpl = path.string() + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return ioError("create", tmpl, errno);
  const fs::path tmp = tmpl;
  auto done = [&](Result<> r) {
    if (!r) ::unlink(tmp.c_str());
    return r;
  };
  // mkostemp creates the file as 0600, and fchmod sets the exact mode without the umask.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return done(ioError("chmod", tmp, err));
  }
  auto written = writeAll(fd, data, tmp);
  // Synced before the rename, so the final name does not point at data still unwritten.
  if (written && ::fsync(fd) != 0) written = ioError("sync", tmp, errno);
  if (::close(fd) != 0 && written) written = ioError("close", tmp, errno);
  if (!written) return done(written);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return done(ioError("rename", path, errno));
  return {};
}

void makeFolders(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For "/a/b" the steps are "/", "/a" and "/a/b"; the root is skipped.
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
    // Empty PATH entries are skipped; directories also pass X_OK, hence the regular-file test.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate, ec)) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace tvx
