#include "agent/text.hpp"

#include <array>
#include <utility>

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

// Decodes one UTF-8 character at the start of s: its code point and length, or
// length 0 when the bytes are not valid UTF-8.
std::pair<char32_t, std::size_t> decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (c >= 0xF5) n = 0;
  if (n == 0 || s.size() < n) return {0, 0};
  char32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

bool printable(char32_t cp) {
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls, no-break space
  if (cp == 0xAD || cp == 0xFEFF) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F))
    return false;
  return true;
}

std::string hexEscape(const char* prefix, unsigned value, int width) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
  return out;
}

// Appends text with every character that cannot be printed as a visible
// escape; with quoting, double quotes and backslashes are escaped too.
void escapeInto(std::string& out, std::string_view text, bool quoting) {
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += hexEscape("\\x", c, 2);
          else if (quoting && (c == '"' || c == '\\'))
            (out += '\\') += static_cast<char>(c);
          else
            out += static_cast<char>(c);
      }
      text.remove_prefix(1);
      continue;
    }
    const auto [cp, n] = decode(text);
    if (n == 0) {
      out += hexEscape("\\x", c, 2);
      text.remove_prefix(1);
    } else {
      if (printable(cp))
        out.append(text.substr(0, n));
      else if (cp <= 0xFFFF)
        out += hexEscape("\\u", static_cast<unsigned>(cp), 4);
      else
        out += hexEscape("\\U", static_cast<unsigned>(cp), 8);
      text.remove_prefix(n);
    }
  }
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escapeInto(out, text, false);
  return out;
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  escapeInto(out, text, true);
  return out + "\"";
}

bool plainText(std::string_view s) {
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x20 || c == 0x7F) return false;
    std::size_t n = 1;
    if (c >= 0x80) {
      n = decode(s).second;
      if (n == 0) return false;
    }
    s.remove_prefix(n);
  }
  return true;
}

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
