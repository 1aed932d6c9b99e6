// Putting a verified new bundle in the place of the installed one, with the old
// bundle kept aside; the file-system moves that takes.
#pragma once

#include <filesystem>
#include <functional>

#include "common/error.hpp"

namespace tvx {

// Moves a file-system entry: a rename, or the mv command when the rename fails
// (another volume). mv's error text is "<how it ended> <its output>". Blocks.
Result<> move(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps two entries of one file system in a single step. False when that is not
// possible here (no support in the file system or the system); nothing changed then.
bool exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes the entry (a link itself, never what it points to) with everything
// in it. An error unless the path is free afterwards.
Result<> removeAll(const std::filesystem::path& path);

// The file-system steps an update takes; tests put failing ones in.
struct SwapOps {
  std::function<Result<>(const std::filesystem::path&, const std::filesystem::path&)> move = tvx::move;
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> exchange = tvx::exchange;
  std::function<Result<>(const std::filesystem::path&)> removeAll = tvx::removeAll;
};

// Puts fresh (a complete bundle beside the installed one) at bundle and keeps
// the old bundle at previous. previous is removed whole first, and nothing is
// touched when that fails: mv would put the old bundle inside what was left.
// The installed path never stays empty where the file system can swap entries:
// the two bundles change places in one step and the old one then goes to
// previous; when it cannot go there, the two change back. Elsewhere the old
// bundle is moved aside, then the new one in, and the old one back when that
// fails. Whatever a failed move left at previous is removed again, so no
// partial copy stays behind. Errors are the update's own texts.
Result<> putInPlace(const std::filesystem::path& fresh, const std::filesystem::path& bundle,
                    const std::filesystem::path& previous, const SwapOps& ops = {});

}  // namespace tvx
