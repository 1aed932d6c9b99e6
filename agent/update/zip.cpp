#include "agent/update/zip.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tvx::zip {
namespace {

constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::size_t endSize = 22;      // the end record without its comment
constexpr std::size_t centralSize = 46;  // a directory entry without its name, extra and comment
constexpr std::size_t localSize = 30;    // a local header without its name and extra
constexpr std::size_t commentMax = 0xFFFF;

// General purpose flags.
constexpr std::uint16_t flagEncrypted = 1 << 0;
constexpr std::uint16_t flagDescriptor = 1 << 3;  // sizes and CRC follow the data
constexpr std::uint16_t flagStrongEncryption = 1 << 6;
constexpr std::uint16_t flagMaskedDirectory = 1 << 13;

// "Version made by" hosts whose external attributes carry a Unix mode.
constexpr unsigned hostUnix = 3;
constexpr unsigned hostOsX = 19;

// Unix file types in the stored mode (the values of <sys/stat.h>, which the
// format takes over).
constexpr std::uint32_t typeMask = 0170000;
constexpr std::uint32_t typeFolder = 0040000;
constexpr std::uint32_t typeFile = 0100000;
constexpr std::uint32_t typeLink = 0120000;

// A directory far beyond any bundle's: 4096 entries of 1 KiB names would be 4 MiB.
constexpr std::uint64_t directoryLimit = 64u << 20;

constexpr std::size_t chunk = 64 * 1024;

std::uint16_t u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
std::uint32_t u32(const char* p) { return u16(p) | static_cast<std::uint32_t>(u16(p + 2)) << 16; }

// Reads bytes [offset, offset + n) of the source, which must lie inside it.
Result<std::string> readAt(const Source& source, std::uint64_t offset, std::uint64_t n) {
  if (offset > source.size || n > source.size - offset) return unfit("запись за концом файла");
  std::string out(static_cast<std::size_t>(n), '\0');
  if (n > 0 && !source.read(offset, {out.data(), out.size()})) return unfit("архив не прочитать");
  return out;
}

// The end of central directory record: the last place where its signature
// stands and its comment reaches exactly to the end of the file.
struct End {
  std::uint64_t offset = 0;
  std::uint32_t entries = 0;
  std::uint64_t directorySize = 0;
  std::uint64_t directoryOffset = 0;
};

Result<End> findEnd(const Source& source) {
  if (source.size < endSize) return unfit("не zip-архив");
  const std::uint64_t tailSize = std::min<std::uint64_t>(source.size, endSize + commentMax);
  auto tail = readAt(source, source.size - tailSize, tailSize);
  if (!tail) return std::unexpected(tail.error());
  for (std::size_t at = tail->size() - endSize + 1; at-- > 0;) {
    const char* p = tail->data() + at;
    if (u32(p) != endSignature || at + endSize + u16(p + 20) != tail->size()) continue;
    End end;
    end.offset = source.size - tailSize + at;
    if (u16(p + 4) != 0 || u16(p + 6) != 0 || u16(p + 8) != u16(p + 10)) return unfit("архив из нескольких частей");
    if (u16(p + 10) == 0xFFFF || u32(p + 12) == 0xFFFFFFFF || u32(p + 16) == 0xFFFFFFFF)
      return unfit("zip64 не поддерживается");
    if (at >= 20 && u32(p - 20) == zip64LocatorSignature) return unfit("zip64 не поддерживается");
    end.entries = u16(p + 10);
    end.directorySize = u32(p + 12);
    end.directoryOffset = u32(p + 16);
    return end;
  }
  return unfit("не zip-архив");
}

// Kind and mode from a directory entry's "version made by" and external attributes.
Result<Entry> kindOf(Entry e, std::uint16_t madeBy, std::uint32_t external) {
  const bool trailingSlash = !e.name.empty() && e.name.back() == '/';
  const unsigned host = madeBy >> 8;
  const std::uint32_t unixMode = external >> 16;
  std::uint32_t type = 0;
  if ((host == hostUnix || host == hostOsX) && unixMode != 0) {
    e.mode = unixMode & 07777;
    e.hasMode = true;
    type = unixMode & typeMask;
  }
  if (type == 0) type = trailingSlash ? typeFolder : typeFile;
  switch (type) {
    case typeFolder: e.kind = Kind::folder; break;
    case typeFile: e.kind = Kind::file; break;
    case typeLink: e.kind = Kind::link; break;
    default: return unfit(e.name + ": не файл, не папка и не ссылка");
  }
  if (trailingSlash != (e.kind == Kind::folder)) return unfit(e.name + ": вид записи не совпадает с её именем");
  if (e.kind == Kind::folder && e.size != 0) return unfit(e.name + ": папка с данными");
  return e;
}

// One directory entry at p (inside the directory's bytes, n of them left).
Result<Entry> centralEntry(const char* p, std::size_t n, std::size_t& used) {
  if (n < centralSize || u32(p) != centralSignature) return unfit("запись каталога повреждена");
  const std::uint16_t madeBy = u16(p + 4), flags = u16(p + 8), method = u16(p + 10);
  const std::size_t nameLen = u16(p + 28), extraLen = u16(p + 30), commentLen = u16(p + 32);
  used = centralSize + nameLen + extraLen + commentLen;
  if (used > n) return unfit("запись каталога повреждена");
  Entry e;
  e.name.assign(p + centralSize, nameLen);
  e.method = method;
  e.crc = u32(p + 16);
  e.packedSize = u32(p + 20);
  e.size = u32(p + 24);
  e.headerOffset = u32(p + 42);
  if (flags & (flagEncrypted | flagStrongEncryption | flagMaskedDirectory)) return unfit(e.name + ": зашифровано");
  if (method != 0 && method != 8) return unfit(e.name + ": неизвестный способ сжатия " + std::to_string(method));
  if (e.packedSize == 0xFFFFFFFF || e.size == 0xFFFFFFFF || e.headerOffset == 0xFFFFFFFF || u16(p + 34) == 0xFFFF)
    return unfit("zip64 не поддерживается");
  if (u16(p + 34) != 0) return unfit("архив из нескольких частей");
  if (method == 0 && e.packedSize != e.size) return unfit(e.name + ": размеры не совпадают");
  return kindOf(std::move(e), madeBy, u32(p + 38));
}

// The local header must say what the directory says: the same name, method
// and encryption, and (unless they follow the data) the same CRC and sizes.
Result<> crossCheck(const Source& source, Entry& e, std::uint64_t directoryOffset) {
  auto header = readAt(source, e.headerOffset, localSize);
  if (!header) return std::unexpected(header.error());
  const char* p = header->data();
  if (u32(p) != localSignature) return unfit(e.name + ": нет локального заголовка");
  const std::uint16_t flags = u16(p + 6);
  const std::size_t nameLen = u16(p + 26), extraLen = u16(p + 28);
  auto name = readAt(source, e.headerOffset + localSize, nameLen);
  if (!name) return std::unexpected(name.error());
  if (*name != e.name) return unfit(e.name + ": локальный заголовок называет другое имя");
  if (u16(p + 8) != e.method || (flags & flagEncrypted)) return unfit(e.name + ": локальный заголовок не совпадает с каталогом");
  const std::uint32_t crc = u32(p + 14), packed = u32(p + 18), size = u32(p + 22);
  const bool matches = crc == e.crc && packed == e.packedSize && size == e.size;
  const bool deferred = (flags & flagDescriptor) && crc == 0 && packed == 0 && size == 0;
  if (!matches && !deferred) return unfit(e.name + ": локальный заголовок не совпадает с каталогом");
  e.dataOffset = e.headerOffset + localSize + nameLen + extraLen;
  if (e.dataOffset > directoryOffset || e.packedSize > directoryOffset - e.dataOffset)
    return unfit(e.name + ": данные за пределами архива");
  return {};
}

}  // namespace

std::unexpected<Error> unfit(std::string_view why) { return fail(std::string(unfitPrefix) + std::string(why)); }

Source memorySource(std::string_view bytes) {
  return {bytes.size(), [bytes](std::uint64_t offset, std::span<char> into) {
            if (offset > bytes.size() || into.size() > bytes.size() - offset) return false;
            std::memcpy(into.data(), bytes.data() + offset, into.size());
            return true;
          }};
}

Source fileSource(int fd) {
  struct stat st{};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {size, [fd](std::uint64_t offset, std::span<char> into) {
            std::size_t done = 0;
            while (done < into.size()) {
              const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
              if (n < 0 && errno == EINTR) continue;
              if (n <= 0) return false;
              done += static_cast<std::size_t>(n);
            }
            return true;
          }};
}

Result<std::vector<Entry>> readDirectory(const Source& source, std::size_t maxEntries) {
  auto end = findEnd(source);
  if (!end) return std::unexpected(end.error());
  if (end->entries > maxEntries)
    return unfit("записей больше " + std::to_string(maxEntries) + " (" + std::to_string(end->entries) + ")");
  // The directory ends where the end record starts: nothing hides between them.
  if (end->directoryOffset + end->directorySize != end->offset) return unfit("каталог архива не на своём месте");
  if (end->directorySize > directoryLimit) return unfit("каталог архива слишком велик");
  auto directory = readAt(source, end->directoryOffset, end->directorySize);
  if (!directory) return std::unexpected(directory.error());

  std::vector<Entry> entries;
  entries.reserve(end->entries);
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < end->entries; ++i) {
    std::size_t used = 0;
    auto entry = centralEntry(directory->data() + at, directory->size() - at, used);
    if (!entry) return std::unexpected(entry.error());
    at += used;
    if (auto checked = crossCheck(source, *entry, end->directoryOffset); !checked)
      return std::unexpected(checked.error());
    entries.push_back(std::move(*entry));
  }
  if (at != directory->size()) return unfit("каталог архива длиннее своих записей");

  // No two entries share bytes: one compressed stream unpacked many times is
  // how the worst zip bombs grow.
  std::vector<const Entry*> byOffset;
  for (const auto& e : entries) byOffset.push_back(&e);
  std::sort(byOffset.begin(), byOffset.end(),
            [](const Entry* a, const Entry* b) { return a->headerOffset < b->headerOffset; });
  for (std::size_t i = 1; i < byOffset.size(); ++i)
    if (byOffset[i - 1]->dataOffset + byOffset[i - 1]->packedSize > byOffset[i]->headerOffset)
      return unfit(byOffset[i]->name + ": данные записей перекрываются");
  return entries;
}

Result<> readData(const Source& source, const Entry& entry,
                  const std::function<Result<>(std::string_view piece)>& sink) {
  const auto wrongSize = [&] { return unfit(entry.name + ": размер не совпал с заявленным"); };
  std::uint64_t crcSoFar = crc32(0, nullptr, 0);
  std::uint64_t given = 0;
  const auto pass = [&](const char* data, std::size_t n) -> Result<> {
    if (n > entry.size - given) return wrongSize();
    crcSoFar = crc32(static_cast<uLong>(crcSoFar), reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    given += n;
    return sink({data, n});
  };

  z_stream z{};
  const bool deflated = entry.method == 8;
  if (deflated && inflateInit2(&z, -MAX_WBITS) != Z_OK) return unfit(entry.name + ": zlib не запустился");
  struct EndInflate {
    z_stream* z;
    ~EndInflate() {
      if (z != nullptr) inflateEnd(z);
    }
  } endInflate{deflated ? &z : nullptr};

  std::array<char, chunk> out;
  bool streamEnded = !deflated;
  for (std::uint64_t read = 0; read < entry.packedSize;) {
    const std::uint64_t n = std::min<std::uint64_t>(chunk, entry.packedSize - read);
    auto in = readAt(source, entry.dataOffset + read, n);
    if (!in) return std::unexpected(in.error());
    read += n;
    if (!deflated) {
      if (auto passed = pass(in->data(), in->size()); !passed) return passed;
      continue;
    }
    if (streamEnded) return unfit(entry.name + ": данные после конца потока");
    z.next_in = reinterpret_cast<Bytef*>(in->data());
    z.avail_in = static_cast<uInt>(in->size());
    while (z.avail_in > 0 && !streamEnded) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      // With input and a fresh output buffer, inflate either progresses or
      // has met data it cannot read.
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return unfit(entry.name + ": сжатые данные повреждены");
      if (auto passed = pass(out.data(), out.size() - z.avail_out); !passed) return passed;
      streamEnded = rc == Z_STREAM_END;
    }
    if (streamEnded && z.avail_in > 0) return unfit(entry.name + ": данные после конца потока");
  }
  // The last input may leave output behind (a window that inflate still holds).
  while (deflated && !streamEnded) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const bool morePending = (rc == Z_OK || rc == Z_BUF_ERROR) && z.avail_out == 0;
    if (rc != Z_STREAM_END && !morePending) return unfit(entry.name + ": сжатые данные оборваны");
    if (auto passed = pass(out.data(), out.size() - z.avail_out); !passed) return passed;
    streamEnded = rc == Z_STREAM_END;
  }
  if (given != entry.size) return wrongSize();
  if (static_cast<std::uint32_t>(crcSoFar) != entry.crc) return unfit(entry.name + ": контрольная сумма CRC-32 не совпала");
  return {};
}

}  // namespace tvx::zip
