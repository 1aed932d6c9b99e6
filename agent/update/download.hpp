// The archive download: streamed from the network into a file and into a
// SHA-256 digest in one pass, never held in memory as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace tvx {

// The largest archive accepted: a whole application bundle with room to grow,
// not a disk's worth.
inline constexpr std::uint64_t archiveLimit = std::uint64_t{512} << 20;

// GETs url (limit, 5 minutes in the product, for the whole exchange, redirects
// followed) into the file name in the held folder (shown as file in errors),
// created with mode 0666 before the umask, never through a link. Returns the body's SHA-256 as 64
// lower-case hexadecimal digits, "скачивание: HTTP <status>" for a status other
// than 200, "скачивание: архив больше <limit> байт" for a longer body (the
// transfer stops there), or the error of the transfer or of the file. Blocks.
Result<std::string> downloadArchive(const std::string& url, int folder, const std::string& name,
                                    const std::filesystem::path& file, std::chrono::milliseconds timeLimit,
                                    std::uint64_t limit = archiveLimit);

}  // namespace tvx
