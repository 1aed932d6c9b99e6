#include "agent/update/swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/sys/fd.hpp"
#include "common/sys/files.hpp"
#include "common/sys/spawn.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

bool present(const Place& p) {
  struct stat st{};
  return ::fstatat(p.folder, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

Place placeAt(const fs::path& path) { return {AT_FDCWD, path.string(), path}; }

Result<> move(const Place& from, const Place& to, const std::string& mvPath) {
  if (::renameat(from.folder, from.name.c_str(), to.folder, to.name.c_str()) == 0) return {};
  if (errno != EXDEV) return fail(std::strerror(errno), errno);
  // Another volume: mv copies. It starts in whichever side's folder is held
  // and names that side relative to it.
  const bool fromHeld = from.folder != AT_FDCWD;
  const int folder = fromHeld ? from.folder : to.folder;
  Completed mv = runCapturing({mvPath, fromHeld ? from.name : from.path.string(), fromHeld ? to.path.string() : to.name},
                              Collect::stderrToo, {}, folder == AT_FDCWD ? -1 : folder);
  if (mv.status) return {};
  return fail(mv.status.error().text + " " + mv.output);
}

bool exchange(const Place& a, const Place& b) {
#if defined(__APPLE__)
  return ::renameatx_np(a.folder, a.name.c_str(), b.folder, b.name.c_str(), RENAME_SWAP) == 0;
#elif defined(RENAME_EXCHANGE)
  return ::renameat2(a.folder, a.name.c_str(), b.folder, b.name.c_str(), RENAME_EXCHANGE) == 0;
#else
  (void)a;
  (void)b;
  return false;
#endif
}

namespace {

bool holds(const Place& p, Identity id) {
  struct stat st{};
  return ::fstatat(p.folder, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && Identity{st.st_dev, st.st_ino} == id;
}

std::unexpected<Error> substituted() {
  return fail("не удалось поставить новую версию (вернул старую): на её место подложили другую папку");
}

}  // namespace

Result<> putInPlace(const Place& fresh, const Place& bundle, const Place& previous, Identity freshId,
                    const SwapOps& ops) {
  const auto asideFailed = [](const Error& e) { return fail("не удалось отложить старую версию: " + e.text); };
  if (auto cleared = ops.removeAll(previous.path); !cleared) return asideFailed(cleared.error());
  // The support folder is made by whoever writes there first; on a fresh
  // machine that may be this step.
  makePrivateFolder(previous.path.parent_path());

  if (ops.exchange(fresh, bundle)) {
    // The new bundle is installed; the old one now sits where the new one was.
    if (!holds(bundle, freshId)) {
      (void)ops.exchange(fresh, bundle);
      return substituted();
    }
    if (auto aside = ops.move(fresh, previous); !aside) {
      if (present(fresh)) {
        (void)ops.removeAll(previous.path);  // a copy cut short (a full disk on another volume)
        (void)ops.exchange(fresh, bundle);
      }
      return asideFailed(aside.error());
    }
    return {};
  }

  if (auto aside = ops.move(bundle, previous); !aside) {
    // The old bundle is still in place unless the move got that far: then
    // previous holds it and must not go.
    if (present(bundle))
      (void)ops.removeAll(previous.path);
    else
      (void)ops.move(previous, bundle);
    return asideFailed(aside.error());
  }
  if (auto in = ops.move(fresh, bundle); !in) {
    if (ops.move(previous, bundle)) (void)ops.removeAll(previous.path);
    return fail("не удалось поставить новую версию (вернул старую): " + in.error().text);
  }
  if (!holds(bundle, freshId)) {
    // Whatever sits there goes into the staging folder, which is removed.
    if (ops.move(bundle, fresh) && ops.move(previous, bundle)) (void)ops.removeAll(previous.path);
    return substituted();
  }
  return {};
}

}  // namespace tvx
