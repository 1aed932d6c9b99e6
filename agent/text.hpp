// Small text helpers shared by the agent's modules.
#pragma once

#include <string>
#include <string_view>

namespace tvx {

// Removes white space at both ends: ASCII blanks and the Unicode spaces that
// UTF-8 text may carry (no-break space, line and paragraph separators, ...).
std::string trimSpace(std::string_view s);

std::string asciiLower(std::string_view s);

}  // namespace tvx
