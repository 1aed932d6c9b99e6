// The update archive's zip structure, read as PKWARE's APPNOTE documents it:
// the end of central directory record, the central directory's entries, each
// entry's local header cross-checked against its directory entry, and an
// entry's data, stored or deflated (zlib's inflate), with its size and CRC-32
// checked. What this reader does not read is refused: zip64, encryption,
// archives over several disks, other methods, entries whose data overlap.
// Pure reading: nothing is written here. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tvx::zip {

enum class Kind { folder, file, link };

struct Entry {
  std::string name;  // as stored: '/'-separated, a folder's with its trailing '/'
  Kind kind = Kind::file;
  // The Unix permission bits stored with the entry (07777), or none when the
  // archive was made elsewhere and stores none.
  std::uint32_t mode = 0;
  bool hasMode = false;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint32_t crc = 0;
  std::uint64_t packedSize = 0;  // bytes in the archive
  std::uint64_t size = 0;        // bytes once unpacked
  std::uint64_t headerOffset = 0;  // its local header
  std::uint64_t dataOffset = 0;    // its data, right after the local header
};

// The archive's bytes: their number, and whole reads at an offset (false when
// the bytes cannot be read).
struct Source {
  std::uint64_t size = 0;
  std::function<bool(std::uint64_t offset, std::span<char> into)> read;
};

// A source over bytes held in memory (which must outlive it).
Source memorySource(std::string_view bytes);

// A source over an open file (a descriptor the caller keeps open); its size
// is taken when this is called.
Source fileSource(int fd);

// Errors of this reader and of its caller's checks of the archive begin so.
inline constexpr std::string_view unfitPrefix = "архив не годится: ";
std::unexpected<Error> unfit(std::string_view why);

// Reads the central directory and every local header. Refuses an archive with
// more than maxEntries entries before reading its directory. The entries come
// in directory order. Errors begin with unfitPrefix.
Result<std::vector<Entry>> readDirectory(const Source& source, std::size_t maxEntries);

// Passes the entry's unpacked bytes to sink in pieces, in order; a sink error
// ends the read with it. Fails, with unfitPrefix, when the data do not unpack
// to exactly entry.size bytes with entry.crc; never passes on more than
// entry.size bytes.
Result<> readData(const Source& source, const Entry& entry,
                  const std::function<Result<>(std::string_view piece)>& sink);

}  // namespace tvx::zip
