#include "agent/update/swap.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "common/sys/files.hpp"
#include "common/sys/spawn.hpp"

namespace tvx {
namespace fs = std::filesystem;

Result<> move(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  Completed mv = runCapturing({"mv", from.string(), to.string()}, Collect::stderrToo);
  if (mv.status) return {};
  return fail(mv.status.error().text + " " + mv.output);
}

Result<> removeAll(const fs::path& path) {
  std::error_code removed, looked;
  fs::remove_all(path, removed);
  if (fs::symlink_status(path, looked).type() == fs::file_type::not_found) return {};
  const std::error_code& why = removed ? removed : looked;
  return fail(path.string() + ": " + (why ? why.message() : std::string("не удалось удалить")));
}

bool exchange(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#elif defined(RENAME_EXCHANGE)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  (void)a;
  (void)b;
  return false;
#endif
}

Result<> putInPlace(const fs::path& fresh, const fs::path& bundle, const fs::path& previous,
                    const SwapOps& ops) {
  const auto asideFailed = [](const Error& e) { return fail("не удалось отложить старую версию: " + e.text); };
  if (auto cleared = ops.removeAll(previous); !cleared) return asideFailed(cleared.error());
  // The support folder is made by whoever writes there first; on a fresh
  // machine that may be this step.
  makePrivateFolder(previous.parent_path());

  if (ops.exchange(fresh, bundle)) {
    // The new bundle is installed; the old one now sits where the new one was.
    if (auto aside = ops.move(fresh, previous); !aside) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(fresh, ec))) {
        (void)ops.removeAll(previous);  // a copy cut short (a full disk on another volume)
        (void)ops.exchange(fresh, bundle);
      }
      return asideFailed(aside.error());
    }
    return {};
  }

  if (auto aside = ops.move(bundle, previous); !aside) {
    // The old bundle is still in place unless the move got that far: then
    // previous holds it and must not go.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(bundle, ec)))
      (void)ops.removeAll(previous);
    else
      (void)ops.move(previous, bundle);
    return asideFailed(aside.error());
  }
  if (auto in = ops.move(fresh, bundle); !in) {
    if (ops.move(previous, bundle)) (void)ops.removeAll(previous);
    return fail("не удалось поставить новую версию (вернул старую): " + in.error().text);
  }
  return {};
}

}  // namespace tvx
