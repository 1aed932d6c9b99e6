// Small text helpers of the application: trimming a typed code, checking UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tvx::app {

// Removes white space and line breaks at both ends (ASCII and the Unicode spaces,
// such as the no-break space, that a pasted code may carry). Nothing else changes.
std::string trimmed(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

}  // namespace tvx::app
