// The guard in a tunnel's relay → browser direction: every message the relay
// sends towards the browser is read as the browser would read it (one JSON
// object, UTF-8, escapes undone) and judged by the rules (guard/rules.hpp)
// before it passes on unchanged. Whatever cannot be read exactly as the
// browser would (not JSON, not one object, a duplicate key at any level, too
// deep) is refused too, never passed on for the browser to read another way.
// A command sent to a session passes only when the browser opened that
// session on this connection for a page of the web (guard/targets.hpp); on a
// page of the browser's own only what lets that page go on without the
// client (run on, detach) passes.
// A refused command gets the DevTools error answer the client expects, made
// here; nothing of it reaches the browser. A command whose download folder
// lies outside the assistant's folder reaches the browser with the
// assistant's folder in its place.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/guard/assistant_folder.hpp"
#include "agent/guard/targets.hpp"

namespace tvx::guard {

// What becomes of a message that does not pass unchanged.
struct Ruling {
  enum class Action {
    // Nothing reaches the browser; message is the answer for the client:
    // {"id":…,"error":{"code":-32000,"message":"Tavrix: …"},"sessionId":…},
    // with the command's own id and session (no id when it had no usable one).
    refuse,
    // message is the command the browser gets instead: the same, with the
    // assistant's folder as its download folder.
    replace,
  };
  Action action = Action::refuse;
  std::string message;
  std::string method;  // the command; empty when the message was none
  std::string why;     // what was refused or replaced, and why (Russian)
};

// The error code of a refusal, the browser's own for a failed command.
inline constexpr int refusalCode = -32000;

// One per relay link; its reader's memory is reused from message to message.
// One thread at a time (the network thread).
class CommandGuard {
 public:
  // A message's bytes must be readable this far past its end (the reader
  // looks ahead in blocks; what lies there is never used).
  static constexpr std::size_t paddingBytes = 64;
  // Objects and arrays nested deeper than this are refused.
  static constexpr std::size_t maxDepth = 128;

  explicit CommandGuard(AssistantFolder folder);
  ~CommandGuard();
  CommandGuard(const CommandGuard&) = delete;
  CommandGuard& operator=(const CommandGuard&) = delete;

  // Nothing when the message may pass on unchanged; otherwise the ruling.
  // message.data() must be readable for paddingBytes past its end. targets:
  // what the browser has said of the sessions on the connection the message
  // goes to.
  std::optional<Ruling> judge(std::string_view message, const Targets& targets);

  const AssistantFolder& folder() const { return folder_; }

 private:
  struct Reader;
  AssistantFolder folder_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace tvx::guard
