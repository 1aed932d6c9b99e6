// The update archive judged whole before any of it is written, then unpacked
// into a folder held by descriptor, with modes of our own. The one reader of
// the archive is agent/update/zip: what is judged is what is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/update/zip.hpp"
#include "common/error.hpp"

namespace tvx {

// Bounds of an archive. The bundle this build assembles holds 8 entries and
// 123 MB unpacked (its programs with debug information; a signed release adds
// a few signature files); these leave it room to grow 500 and 8 times over,
// and none for a bomb.
struct ArchiveLimits {
  std::size_t entries = 4096;
  std::uint64_t totalSize = std::uint64_t{1} << 30;  // 1 GiB, all entries together
  std::chrono::milliseconds timeLimit = std::chrono::minutes(2);  // for the writing
};

// An archive found fit: its entries in archive order (ditto's "__MACOSX"
// side files, which hold extended attributes and are no part of a bundle, left
// out), with each link's target.
struct ArchivePlan {
  struct Item {
    zip::Entry entry;
    std::string linkTarget;  // links only
  };
  std::vector<Item> items;
  std::uint64_t totalSize = 0;
};

// Reads the whole directory and refuses, with "архив не годится: <why>", an
// archive that has an entry whose name is empty, absolute, not UTF-8, holds a
// control character or a backslash, or has an empty, "." or ".." part; two
// entries of one name (letter case aside, as macOS volumes compare them); an
// entry beneath a link or a file; a link at the top level, or whose target is
// absolute, leaves the top-level folder it lies in, or climbs after it has
// descended; an entry other than a folder, file or link; more entries or more
// bytes unpacked than limits allow. Link targets are read; nothing is written.
Result<ArchivePlan> judgeArchive(const zip::Source& source, const ArchiveLimits& limits);

// The mode an entry is installed with: folders 0755, files 0755 when the
// archive marks any execute bit and 0644 otherwise. Never setuid, setgid,
// sticky, or writable by anyone but the owner.
unsigned installedMode(const zip::Entry& entry);

// Writes the plan's entries into the folder `into` (a descriptor the caller
// holds), every step relative to it: folders by mkdirat, files created
// exclusively, nothing opened through a link. Stops with "распаковка: <why>"
// when a step fails, when more than limits.totalSize bytes would be written,
// or after limits.timeLimit. What was written stays for the caller to remove.
Result<> unpackArchive(const zip::Source& source, const ArchivePlan& plan, int into, const ArchiveLimits& limits);

}  // namespace tvx
