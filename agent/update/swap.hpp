// Putting a verified new bundle in the place of the installed one, with the old
// bundle kept aside; the file-system moves that takes, each relative to a
// folder held by descriptor, so a name swapped beside the bundle leads nowhere.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <string>

#include "agent/update/removal.hpp"
#include "agent/update/tools.hpp"
#include "common/error.hpp"

namespace tvx {

// An entry named relative to a folder this process holds (AT_FDCWD: the name
// is a path), with its full path for messages.
struct Place {
  int folder = AT_FDCWD;
  std::string name;
  std::filesystem::path path;
};

// A place whose name is its path (a folder of this user's own, like the
// support folder).
Place placeAt(const std::filesystem::path& path);

// Moves an entry: a rename, or, only when the two lie on different volumes,
// the mv program (by its path) started in the held folder of one side with
// that side's name (the other side must then be a path). mv's error text is
// "<how it ended> <its output>". Blocks.
Result<> move(const Place& from, const Place& to, const std::string& mv = UpdateTools{}.mv);

// Swaps two entries of one file system in a single step. False when that is not
// possible here (no support in the file system or the system); nothing changed then.
bool exchange(const Place& a, const Place& b);

// The file-system steps an update takes; tests put failing ones in.
struct SwapOps {
  std::function<Result<>(const Place&, const Place&)> move = [](const Place& a, const Place& b) { return tvx::move(a, b); };
  std::function<bool(const Place&, const Place&)> exchange = tvx::exchange;
  std::function<Result<>(const std::filesystem::path&)> removeAll = tvx::removeAll;
};

// Puts fresh (a complete bundle in the held staging folder, the object
// freshId) at bundle (named in its held parent folder) and keeps the old
// bundle at previous. previous is removed whole first, and nothing is touched
// when that fails: mv would put the old bundle inside what was left. The
// installed path never stays empty where the file system can swap entries:
// the two bundles change places in one step and the old one then goes to
// previous; when it cannot go there, the two change back. Elsewhere the old
// bundle is moved aside, then the new one in, and the old one back when that
// fails. Once the new bundle is in, the entry at bundle must be freshId; if
// it is something else (swapped in by whoever writes beside the bundle),
// the old bundle is put back and the attempt fails. Whatever a failed move
// left at previous is removed again, so no partial copy stays behind. Errors
// are the update's own texts.
Result<> putInPlace(const Place& fresh, const Place& bundle, const Place& previous, Identity freshId,
                    const SwapOps& ops = {});

}  // namespace tvx
