#include "agent/text.hpp"

#include <array>

namespace tvx {
namespace {

// Length of the white-space character starting (or ending, when fromEnd) at the
// edge of s, or 0.
std::size_t spaceAt(std::string_view s, bool fromEnd) {
  if (s.empty()) return 0;
  const unsigned char edge = fromEnd ? s.back() : s.front();
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
  // Multi-byte Unicode white space (UTF-8): U+0085, U+00A0, U+1680, U+2000-U+200A,
  // U+2028, U+2029, U+202F, U+205F, U+3000.
  static constexpr std::array<std::string_view, 19> wide = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : wide)
    if (fromEnd ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return std::string(s);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string clipText(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  constexpr std::string_view ellipsis = "\u2026";
  if (maxBytes < ellipsis.size()) return "";
  std::size_t cut = maxBytes - ellipsis.size();
  // Back to the first byte of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + std::string(ellipsis);
}

}  // namespace tvx
