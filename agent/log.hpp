// The agent's log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS"
// in local time, then the logged items separated by single spaces, each with
// its control characters escaped visibly (see escapeControls).
#pragma once

#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tvx {

// Writes one whole line (a single write, so lines from threads never mix).
void logLine(std::initializer_list<std::string_view> items);

// The line as it is written, without the final line feed.
std::string formatLogLine(std::time_t when, std::initializer_list<std::string_view> items);

// Tests capture the log here; nullptr restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

}  // namespace tvx
