// Advisory locks on files (flock): the single-instance guards of the agent
// (agent.lock) and of the menu-bar application's terminal stand-in. A lock
// belongs to the open file: it holds while the descriptor stays open, and the
// system drops it however the process ends. Any thread.
#pragma once

#include <filesystem>

#include "common/error.hpp"
#include "common/sys/fd.hpp"
#include "common/sys/files.hpp"

namespace tvx {

struct LockFile {
  UniqueFd fd;         // the lock file, open for reading and writing
  bool held = false;   // this descriptor holds the exclusive lock
};

// Opens path (created with 0600 when missing, close-on-exec) and tries to take
// its exclusive lock without waiting; held is false when another open file
// holds it. With AtLink::refuse a link in the file's place is an error (code
// ELOOP) and is left alone. Error: "open <path>: <reason>", code errno.
Result<LockFile> tryLockFile(const std::filesystem::path& path, AtLink atLink = AtLink::follow);

}  // namespace tvx
