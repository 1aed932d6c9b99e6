// What the agent makes of one message the relay sends on the control
// connection: the size limit, the nesting bound and the first JSON value,
// which must be an object (or null). No network code here: the decoder is a
// pure function of the message's bytes.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/error.hpp"

namespace tvx::relay {

// Control messages are small JSON objects ("hello", "open" with its cid, ...).
// The connection refuses a larger one with close code 1009.
inline constexpr std::size_t controlMessageLimit = 64 * 1024;

// Arrays and objects nested deeper than this are refused before anything is
// built: each level costs memory, and the library's own walks recurse.
inline constexpr int controlNestingLimit = 32;

// The first JSON value of the message; whatever follows it is ignored. Fails
// for a message above the size limit, nesting beyond the bound, no JSON value
// at the start, or a first value that is not an object or null. The error
// texts are short enough for the log and status.json. Any thread.
Result<nlohmann::json> decodeControlMessage(std::string_view bytes);

}  // namespace tvx::relay
