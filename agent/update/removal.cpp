#include "agent/update/removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/sys/fd.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

std::unexpected<Error> removalFailed(const std::string& name, int err) {
  return fail(name + ": " + std::strerror(err), err);
}

Result<Identity> identityOf(int fd, const std::string& name) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return removalFailed(name, errno);
  return Identity{st.st_dev, st.st_ino};
}

// Removes every entry of the held folder that is not a folder itself, and
// lists the folders in it. The names first, then the removals: a folder read
// while it shrinks may skip some.
Result<> clearFiles(int dir, const std::string& shown, std::vector<std::string>& folders) {
  const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (d == nullptr) {
    const int err = errno;
    if (listed >= 0) ::close(listed);
    return removalFailed(shown, err);
  }
  std::vector<std::string> files;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      folder = ::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    (folder ? folders : files).push_back(n);
  }
  ::closedir(d);
  for (const auto& n : files)
    if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) return removalFailed(n, errno);
  return {};
}

// One folder on the way down: its name in the folder above it, which object
// it is, and its own folders still to be emptied and removed.
struct Level {
  std::string name;
  Identity id;
  std::vector<std::string> folders;
};

// Empties the held folder top, depth first. Only the folder being worked in
// is held; the way back up is "..", which must be the very folder the walk
// came down from, so a folder moved elsewhere meanwhile stops the walk
// instead of leading it out of the tree. What is above top is never touched.
Result<> emptyTree(int top) {
  UniqueFd here(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!here) return removalFailed(".", errno);
  auto topId = identityOf(here.get(), ".");
  if (!topId) return std::unexpected(topId.error());
  std::vector<Level> levels;
  levels.push_back({".", *topId, {}});
  if (auto cleared = clearFiles(here.get(), ".", levels.back().folders); !cleared) return cleared;
  for (;;) {
    if (!levels.back().folders.empty()) {
      const std::string name = std::move(levels.back().folders.back());
      levels.back().folders.pop_back();
      UniqueFd child(::openat(here.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;
        // No longer a folder: whatever is there goes as an entry of its own.
        if (errno != ENOTDIR && errno != ELOOP) return removalFailed(name, errno);
        if (::unlinkat(here.get(), name.c_str(), 0) != 0 && errno != ENOENT) return removalFailed(name, errno);
        continue;
      }
      auto id = identityOf(child.get(), name);
      if (!id) return std::unexpected(id.error());
      Level next{name, *id, {}};
      if (auto cleared = clearFiles(child.get(), name, next.folders); !cleared) return cleared;
      here = std::move(child);
      levels.push_back(std::move(next));
      continue;
    }
    if (levels.size() == 1) return {};
    // This folder is empty: back up to its parent and remove it there.
    const std::string name = std::move(levels.back().name);
    levels.pop_back();
    UniqueFd up(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return removalFailed(name, errno);
    auto upId = identityOf(up.get(), name);
    if (!upId) return std::unexpected(upId.error());
    if (*upId != levels.back().id) return fail(name + ": папку перенесли во время удаления");
    here = std::move(up);
    if (::unlinkat(here.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return removalFailed(name, errno);
  }
}

Result<> removeTree(int folder, const std::string& name) {
  UniqueFd dir(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) return removalFailed(name, errno);
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return removalFailed(name, errno);
    return {};
  }
  if (auto emptied = emptyTree(dir.get()); !emptied) return emptied;
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return removalFailed(name, errno);
  return {};
}

}  // namespace

Result<> removeAllAt(int folder, const std::string& name) { return removeTree(folder, name); }

Result<> emptyFolder(int folder) { return emptyTree(folder); }

Result<> removeAll(const fs::path& path) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Result<> removed = folder ? removeTree(folder.get(), path.filename().string())
                            : (errno == ENOENT ? Result<>{} : removalFailed(parent.string(), errno));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  if (!removed) return fail(path.string() + ": " + removed.error().text, removed.error().code);
  return fail(path.string() + ": не удалось удалить");
}

}  // namespace tvx
