// Removing a folder tree that someone beside it may be changing: walked by
// descriptor, never through a link, at any depth the file system allows,
// with at most three descriptors open whatever the depth (the archive check
// lets a bundle nest about 500 folders deep, and a leftover may be deeper).
// Any thread; blocks for the walk.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace tvx {

// Which file-system object an entry is.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

// Removes the entry (a link itself, never what it points to) with everything
// in it. An error unless the path is free afterwards; its text begins with
// the path.
Result<> removeAll(const std::filesystem::path& path);

// The same for name in a held folder; ENOENT is no error.
Result<> removeAllAt(int folder, const std::string& name);

// Removes everything in the held folder, which stays.
Result<> emptyFolder(int folder);

}  // namespace tvx
