#include "tests/support/zip_writer.hpp"

#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace tvx::test {
namespace {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Raw deflate (no zlib header), as zip stores it.
class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
  }
  ~Deflater() { deflateEnd(&z_); }
  void add(std::string& out, const char* data, std::size_t n, bool last) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    char buf[65536];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (last && z_.avail_in > 0));
  }

 private:
  z_stream z_{};
};

}  // namespace

ZipItem zipFolder(std::string name, std::uint32_t mode) { return {std::move(name), mode, "", false, {}, {}}; }
ZipItem zipFile(std::string name, std::string data, std::uint32_t mode) {
  return {std::move(name), mode, std::move(data), true, {}, {}};
}
ZipItem zipLink(std::string name, std::string target) { return {std::move(name), 0120777, std::move(target), false, {}, {}};
}

void ZipWriter::local(const std::string& name, std::uint16_t method, std::uint32_t crc, std::uint32_t packed,
                      std::uint32_t size) {
  put32(bytes_, 0x04034b50);
  put16(bytes_, 20);      // version needed
  put16(bytes_, 1 << 11);  // names in UTF-8
  put16(bytes_, method);
  put16(bytes_, 0);
  put16(bytes_, 0x21);  // 1980-01-01
  put32(bytes_, crc);
  put32(bytes_, packed);
  put32(bytes_, size);
  put16(bytes_, static_cast<std::uint32_t>(name.size()));
  put16(bytes_, 0);
  bytes_ += name;
}

ZipWriter& ZipWriter::add(const ZipItem& item) {
  std::string packed;
  const bool deflate = item.deflate && !item.data.empty();
  if (deflate) {
    Deflater d;
    d.add(packed, item.data.data(), item.data.size(), true);
  } else {
    packed = item.data;
  }
  const auto crc = static_cast<std::uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size())));
  const std::uint32_t size = item.claimedSize.value_or(static_cast<std::uint32_t>(item.data.size()));
  const std::uint16_t method = deflate ? 8 : 0;
  const std::uint32_t packedSize = deflate ? static_cast<std::uint32_t>(packed.size()) : size;
  central_.push_back({item.name, item.mode, crc, packedSize, size, static_cast<std::uint32_t>(bytes_.size()), method});
  local(item.localName.value_or(item.name), method, crc, packedSize, size);
  bytes_ += packed;
  return *this;
}

ZipWriter& ZipWriter::addZeros(const std::string& name, std::uint64_t size) {
  std::string packed;
  Deflater d;
  const std::vector<char> zeros(1 << 20, 0);
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n));
    left -= n;
    d.add(packed, zeros.data(), n, left == 0);
  }
  central_.push_back({name, 0100644, static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(packed.size()),
                      static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(bytes_.size()), 8});
  local(name, 8, static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(packed.size()),
        static_cast<std::uint32_t>(size));
  bytes_ += packed;
  return *this;
}

std::string ZipWriter::finish() const {
  std::string out = bytes_;
  const auto directoryOffset = static_cast<std::uint32_t>(out.size());
  for (const Central& c : central_) {
    put32(out, 0x02014b50);
    put16(out, (3 << 8) | 30);  // made on Unix
    put16(out, 20);
    put16(out, 1 << 11);
    put16(out, c.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, c.crc);
    put32(out, c.packed);
    put32(out, c.size);
    put16(out, static_cast<std::uint32_t>(c.name.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, c.mode << 16);
    put32(out, c.offset);
    out += c.name;
  }
  const auto directorySize = static_cast<std::uint32_t>(out.size() - directoryOffset);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(central_.size()));
  put16(out, static_cast<std::uint32_t>(central_.size()));
  put32(out, directorySize);
  put32(out, directoryOffset);
  put16(out, 0);
  return out;
}

}  // namespace tvx::test
