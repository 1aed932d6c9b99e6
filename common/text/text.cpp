#include "common/text/text.hpp"

#include "common/text/utf8.hpp"

namespace tvx {
namespace {

bool printable(char32_t cp) { return !isInvisible(cp); }

constexpr char hexDigits[] = "0123456789abcdef";

// Writes width digits, highest first: value 0x1B with width 2 is shifted by 4, then 0, giving "1b"
// after the prefix.
std::string hexEscape(const char* prefix, unsigned value, int width) {
  std::string out = prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xF];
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
    const auto [cp, n] = decodeUtf8(text);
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

// Tabs and line breaks fail as well, being below 0x20; empty text passes.
bool plainText(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, n] = decodeUtf8(s);
    if (n == 0 || cp < 0x20 || cp == 0x7F) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string trimSpace(std::string_view s) {
  // Walk the characters once; remember where the first and the last that are
  // not spaces lie.
  std::size_t first = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeUtf8(s.substr(i));
    if (n == 0) n = 1, cp = 0xFFFD;  // a stray byte is kept, never taken for a space
    if (!isUnicodeSpace(cp)) {
      if (first == s.size()) first = i;
      end = i + n;
    }
    i += n;
  }
  // For " a b " first is 1 and end is 4, which gives "a b". With spaces alone, first stays at
  // s.size() and end at 0, so the result is empty.
  return first < end ? std::string(s.substr(first, end - first)) : std::string();
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters lie outside A to Z and stay as they are, whatever the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string clipText(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  constexpr std::string_view ellipsis = "\u2026";
  if (maxBytes < ellipsis.size()) return "";
  // The ellipsis takes 3 bytes of the limit: with maxBytes 8 the cut starts at 5, and moves to 4
  // if byte 5 continues a character begun at 4.
  std::size_t cut = maxBytes - ellipsis.size();
  // Back to the first byte of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + std::string(ellipsis);
}

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte from 0x80 up gives an index of 0 to 15: 0xAF becomes "af".
  for (const unsigned char b : bytes) {
    out += hexDigits[b >> 4];
    out += hexDigits[b & 0xF];
  }
  return out;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " с";
  return std::to_string(d.count()) + " мс";
}

}  // namespace tvx
