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

// A value or the error that kept it from being made. [[nodiscard]]: a caller
// that means to go on whatever happened says so with a (void) cast and a
// comment on why.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string text, int code = 0) {
  return std::unexpected(Error{std::move(text), code});
}

}  // namespace tvx
