// Outside text (codes, names, messages) made safe for one log line.
#pragma once

#include <string>
#include <string_view>

namespace tvx::devservice {

// Control characters become "?", and the text is cut after max bytes.
inline std::string printable(std::string_view text, std::size_t max = 64) {
  std::string out;
  for (unsigned char c : text.substr(0, max)) out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  return out;
}

}  // namespace tvx::devservice
