// The agent's log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS"
// in local time, then the logged items separated by single spaces, each with
// its control characters escaped visibly (see escapeControls).
//
// The sink (where lines go, and the watched log file) is one of the two
// things in the agent that are process-wide (the network io_context is the
// other): every thread and every layer writes to it, including code below the
// process object (HTTP, file helpers), the network thread's last-resort
// handler and the paths that end the process, none of which has an object to
// ask. It is guarded by its own locks.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tvx {

// Writes one whole line (a single write, so lines from threads never mix).
void logLine(std::initializer_list<std::string_view> items);

// The line as it is written, without the final line feed.
std::string formatLogLine(std::time_t when, std::initializer_list<std::string_view> items);

// The log file is emptied in place when it grows beyond this; a file of
// exactly this size stays.
inline constexpr std::uintmax_t logTrimBytes = 2 * 1024 * 1024;

// Empties the log at path in place when it is larger than logTrimBytes. A
// missing file, or one whose size cannot be read, is left alone; a symbolic
// link in its place is not followed but logged and left alone.
void trimLog(const std::filesystem::path& log);

// Keeps the log at path (where whoever started the agent points its standard
// error, appending) within bounds while the agent runs: after every
// logCheckBytes that logLine writes, trimLog(path) runs. Call once at start.
inline constexpr std::size_t logCheckBytes = 64 * 1024;
void watchLogSize(std::filesystem::path log);

// Tests capture the log here; nullptr restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

}  // namespace tvx
