#include "agent/guard/assistant_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sys/files.hpp"

namespace tvx::guard {
namespace fs = std::filesystem;

namespace {

struct Place {
  dev_t dev;
  ino_t ino;
  bool operator==(const Place&) const = default;
};

// The folder itself, looked at without following a link in its place.
Result<Place> rootPlace(const fs::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail(std::strerror(errno), errno);
  if (S_ISLNK(st.st_mode)) return fail("папка ассистента " + folder.string() + " заменена ссылкой", ELOOP);
  if (!S_ISDIR(st.st_mode)) return fail(folder.string() + " — не папка", ENOTDIR);
  if (st.st_uid != ::geteuid()) return fail("папка ассистента " + folder.string() + " принадлежит другому пользователю", EPERM);
  return Place{st.st_dev, st.st_ino};
}

// The path as the system resolves it, every link followed, or errno.
Result<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fail(std::strerror(errno), errno);
  return std::string(buf);
}

}  // namespace

Result<> AssistantFolder::prepare() const {
  struct stat st{};
  if (::lstat(folder_.c_str(), &st) != 0) makePrivateFolder(folder_);
  else if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700)
    ::chmod(folder_.c_str(), 0700);
  auto root = rootPlace(folder_);
  if (!root) return std::unexpected(root.error());
  return {};
}

Result<> AssistantFolder::admits(std::string_view text) const {
  const std::string inside = "ассистенту доступны только файлы в папке " + folder_.string();
  if (text.empty() || text.find('\0') != std::string_view::npos || text.front() != '/')
    return fail("нужен полный путь к файлу; " + inside);
  const fs::path path{std::string(text)};
  for (const auto& part : path)
    if (part == "." || part == "..") return fail("путь с «.» или «..» не принимается; " + inside);

  auto root = rootPlace(folder_);
  if (!root && root.error().code == ENOENT) {
    // Gone since the start (the user removed it): made again, empty.
    if (auto made = prepare(); !made) return fail(made.error().text);
    root = rootPlace(folder_);
  }
  if (!root) return fail(root.error().text);

  // The longest beginning of the path that exists, as the system resolves it.
  // What is dropped on the way must not exist at all: a link that leads
  // nowhere yet would be followed by whoever writes there.
  fs::path existing = path;
  struct stat entry{};
  while (::lstat(existing.c_str(), &entry) != 0 && errno == ENOENT && existing.has_relative_path())
    existing = existing.parent_path();
  const Result<std::string> real = resolved(existing.string());
  if (!real) return fail("путь " + existing.string() + " недоступен: " + real.error().text + "; " + inside);

  // Inside when the resolved place or one of the folders above it is the
  // folder itself: compared by device and inode, so letter case and links
  // above the folder make no difference.
  for (fs::path p{*real};; p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && Place{st.st_dev, st.st_ino} == *root) return {};
    if (p == p.root_path() || p.empty()) break;
  }
  return fail("путь вне папки ассистента; " + inside);
}

}  // namespace tvx::guard
