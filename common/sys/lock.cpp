/*
 * Opens or creates the lock file and asks flock for the exclusive lock; when flock refuses, the
 * open descriptor is still returned, with held false.
 */
#include "common/sys/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace tvx {

Result<LockFile> tryLockFile(const std::filesystem::path& path, AtLink atLink) {
  const int noFollow = atLink == AtLink::refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | noFollow, 0600));
  if (!fd) return fail("open " + path.string() + ": " + std::strerror(errno), errno);
  const bool held = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  return LockFile{std::move(fd), held};
}

}  // namespace tvx
