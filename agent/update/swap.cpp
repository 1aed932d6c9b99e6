#include "agent/update/swap.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "agent/sys/files.hpp"
#include "agent/sys/spawn.hpp"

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
  std::error_code ec;
  fs::remove_all(previous, ec);
  // The support folder is made by whoever writes there first; on a fresh
  // machine that may be this step.
  makeFolders(previous.parent_path(), 0700);

  if (ops.exchange(fresh, bundle)) {
    // The new bundle is installed; the old one now sits where the new one was.
    if (auto aside = ops.move(fresh, previous); !aside) {
      (void)ops.exchange(fresh, bundle);
      return fail("не удалось отложить старую версию: " + aside.error().text);
    }
    return {};
  }

  if (auto aside = ops.move(bundle, previous); !aside)
    return fail("не удалось отложить старую версию: " + aside.error().text);
  if (auto in = ops.move(fresh, bundle); !in) {
    (void)ops.move(previous, bundle);
    return fail("не удалось поставить новую версию (вернул старую): " + in.error().text);
  }
  return {};
}

}  // namespace tvx
