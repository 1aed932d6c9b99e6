#include "common/text/utf8.hpp"

#include <algorithm>
#include <iterator>

namespace tvx {

Utf8Char decodeUtf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  const std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || s.size() < n) return {};
  char32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n};
}

bool isValidUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = decodeUtf8(bytes).length;
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

bool isUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

struct Range {
  char32_t first, last;
};

constexpr Range invisibleRanges[] = {
#include "common/text/invisible_ranges.inc"
};

}  // namespace

bool isInvisible(char32_t c) {
  const auto* after = std::upper_bound(std::begin(invisibleRanges), std::end(invisibleRanges), c,
                                       [](char32_t v, const Range& r) { return v < r.first; });
  return after != std::begin(invisibleRanges) && c <= (after - 1)->last;
}

}  // namespace tvx
