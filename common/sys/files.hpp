// Small file-system steps with modes chosen by the caller and error texts for
// the log: whole reads and writes, replacing a file atomically, folders, the
// search on PATH. Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvx {

// Reads the whole file. Error text: "<what> <path>: <reason>"; the code of a
// file-system error is its errno.
Result<std::string> readFile(const std::filesystem::path& path);

// What a write does with a symbolic link in the file's place.
enum class AtLink { follow, refuse };

// Creates or truncates the file (mode applies when it is created) and writes
// data. With AtLink::refuse a link in its place is an error (code ELOOP) and
// is left alone.
Result<> writeFile(const std::filesystem::path& path, std::string_view data, mode_t mode,
                   AtLink atLink = AtLink::follow);

// How replaceFile goes about it.
struct Replacement {
  // Where the data is written first: empty for a fresh name beside the file
  // ("<file>.XXXXXX"); otherwise this file, which its owner alone writes
  // (a link in its place is refused, code ELOOP, and left alone).
  std::filesystem::path temporary;
  bool sync = true;  // the data reaches the disk before the rename
};

// Writes data to a temporary file beside path (with mode) and renames it over
// path, so a reader or a crash sees the old content or the new, never a part.
// A temporary that this call made does not outlive a failure.
Result<> replaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode,
                     const Replacement& how = {});

// Creates the folder and its missing parents with mode; failures are ignored.
void makeFolders(const std::filesystem::path& dir, mode_t mode);

// makeFolders with 0700, and an existing folder of this user's that others may
// enter is closed to them (0700). Failures are ignored.
void makePrivateFolder(const std::filesystem::path& dir);

// The first executable called name in the folders of PATH, as a shell finds
// it; empty when there is none.
std::filesystem::path findOnPath(std::string_view name);

}  // namespace tvx
