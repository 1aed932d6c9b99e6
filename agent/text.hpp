// Small text helpers shared by the agent's modules.
#pragma once

#include <string>
#include <string_view>

namespace tvx {

// Removes white space at both ends: ASCII blanks and the Unicode spaces that
// UTF-8 text may carry (no-break space, line and paragraph separators, ...).
std::string trimSpace(std::string_view s);

std::string asciiLower(std::string_view s);

// s itself when it has at most maxBytes bytes; otherwise its start, cut at a
// UTF-8 character boundary, and "…", together at most maxBytes bytes. For
// texts from outside (the relay) that reach the log or status.json.
std::string clipText(std::string_view s, std::size_t maxBytes);

}  // namespace tvx
