// Errors as values, for the agent, the menu-bar application and the tools alike:
// the text that reaches the log or the user, plus a code where a caller
// branches on it (the HTTP status of a refused handshake, a close code, an errno).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tvx {

struct Error {
  std::string text;
  int code = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, int code = 0) {
  return std::unexpected(Error{std::move(text), code});
}

}  // namespace tvx
