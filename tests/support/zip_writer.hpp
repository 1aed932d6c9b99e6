// Zip archives made in memory for tests and fuzz targets, entry by entry, as
// a Unix zip tool writes them (Unix modes in the external attributes), with
// knobs for the lies a hostile archive tells: a local header that names
// another entry, sizes that are not the real ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tvx::test {

struct ZipItem {
  std::string name;        // folders end in '/'
  std::uint32_t mode = 0100644;  // type and permission bits, as st_mode
  std::string data;        // a file's content, a link's target
  bool deflate = true;
  // Lies: what the local header calls the entry, the size the directory and
  // the local header claim.
  std::optional<std::string> localName;
  std::optional<std::uint32_t> claimedSize;
};

ZipItem zipFolder(std::string name, std::uint32_t mode = 040755);
ZipItem zipFile(std::string name, std::string data, std::uint32_t mode = 0100644);
ZipItem zipLink(std::string name, std::string target);

class ZipWriter {
 public:
  ZipWriter& add(const ZipItem& item);
  // A file of size zero bytes, deflated as it is made: never held whole.
  ZipWriter& addZeros(const std::string& name, std::uint64_t size);
  // The archive: entries, central directory and its end record.
  std::string finish() const;

 private:
  struct Central {
    std::string name;
    std::uint32_t mode, crc, packed, size, offset;
    std::uint16_t method;
  };
  void local(const std::string& name, std::uint16_t method, std::uint32_t crc, std::uint32_t packed,
             std::uint32_t size);
  std::string bytes_;
  std::vector<Central> central_;
};

}  // namespace tvx::test
