// UTF-8 decoding, the one decoder behind every text check of this system:
// trimming, validation, escaping for the log, quoting. Any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tvx {

// One character decoded from the start of some bytes.
struct Utf8Char {
  char32_t codePoint = 0;
  std::size_t length = 0;  // 0: the bytes there are not UTF-8
};

// Decodes the character at the start of s (not empty). Overlong forms,
// surrogates, code points above U+10FFFF and cut-short sequences are not UTF-8.
Utf8Char decodeUtf8(std::string_view s);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// White space: the ASCII blanks and line breaks, and the Unicode spaces that
// pasted or typed text may carry (U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t c);

// Characters that cannot be shown as they are to someone reading a log or a
// terminal: controls, line and paragraph separators, spaces other than
// U+0020, every format character (Unicode category Cf: bidirectional
// overrides and isolates, tag characters, invisible operators, ...) and
// every default-ignorable code point, from the table generated from the
// Unicode Character Database (tools/unicode/invisible.py).
bool isInvisible(char32_t c);

}  // namespace tvx
