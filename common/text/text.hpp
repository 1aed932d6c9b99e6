// Text helpers of the agent, the menu-bar application and the tools: trimming,
// escaping for the log, quoting, clipping, hex, a time limit in words. All of
// them read UTF-8 through common/text/utf8. Any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tvx {

// Removes white space at both ends: ASCII blanks and line breaks, and the
// Unicode spaces that UTF-8 text may carry (no-break space, line and paragraph
// separators, ...). A byte that is not UTF-8 is never taken for a space.
std::string trimSpace(std::string_view s);

std::string asciiLower(std::string_view s);

// text with every character that cannot be printed written as a visible escape:
// \n, \t and the like, \xNN for other control bytes and bytes that are not
// UTF-8, \uNNNN (\UNNNNNNNN) for every other character isInvisible names:
// Unicode controls, separators, format characters, default-ignorables.
// Text from outside passes through here before it reaches the log, so it can
// neither end a line nor drive a terminal.
std::string escapeControls(std::string_view text);

// Whether s is UTF-8 without control characters (U+0000-U+001F, U+007F): text
// that an XML document, a property list say, can hold as it is.
bool plainText(std::string_view s);

// text in double quotes with backslash escapes for quotes, backslashes and
// characters that cannot be printed.
std::string quoteText(std::string_view text);

// s itself when it has at most maxBytes bytes; otherwise its start, cut at a
// UTF-8 character boundary, and "…", together at most maxBytes bytes. For
// texts from outside (the relay) that reach the log or status.json.
std::string clipText(std::string_view s, std::size_t maxBytes);

// The bytes as lower-case hexadecimal, two digits a byte.
std::string hexLower(std::string_view bytes);

// A time limit as the log and status.json say it: "40 с", or "250 мс" when
// it is not whole seconds (the short limits of tests).
std::string durationText(std::chrono::milliseconds d);

}  // namespace tvx
