// The parent channel: line commands ("quit", "pause", "resume") on standard
// input from the menu-bar application that started the agent. Its end ends
// the agent.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tvx {

namespace relay {
class Link;
}

// Longest line, line feed (and a carriage return before it) included.
inline constexpr std::size_t parentLineLimit = 65536;

// Reads fd until it ends, fails, or a line exceeds the limit, calling onLine
// with each line trimmed of white space. A last line without a line feed counts.
// Returns true only when the input simply ended.
bool readParentLines(int fd, const std::function<void(std::string_view line)>& onLine);

// What one line asks for: "quit" ends the process, "pause" and "resume" are
// sent to the relay when link has a control connection up; anything else is
// ignored.
void obeyParentLine(const relay::Link& link, std::string_view line);

// Starts the reader thread on standard input; link must live until the
// process ends. When the input ends, the process ends with status 0.
void startParentReader(const relay::Link& link);

}  // namespace tvx
