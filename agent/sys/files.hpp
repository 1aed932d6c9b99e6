// Small file-system steps with the agent's modes and error texts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/error.hpp"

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

// Writes data to a temporary file beside path (with mode) and renames it over
// path, so a reader or a crash sees the old content or the new, never a part.
Result<> replaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Creates the folder and its missing parents with mode; failures are ignored.
void makeFolders(const std::filesystem::path& dir, mode_t mode);

// makeFolders with 0700, and an existing folder of this user's that others may
// enter is closed to them (0700). Failures are ignored.
void makePrivateFolder(const std::filesystem::path& dir);

// The first executable called name in the folders of PATH, as a shell finds
// it; empty when there is none.
std::filesystem::path findOnPath(std::string_view name);

}  // namespace tvx
