#include "agent/relay/control_message.hpp"

#include <sstream>
#include <string>

#include "common/text/text.hpp"

namespace tvx::relay {
namespace {

// A parser's complaint quotes the token it stopped in, which may be the whole
// rest of the message.
constexpr std::size_t errorTextBytes = 200;

bool jsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when the first value of text nests arrays and objects at most limit
// deep. Counts brackets outside strings up to the end of that value; past the
// first bracket that does not match, the parser stops anyway, so it never goes
// deeper than what is counted here.
bool nestingWithin(std::string_view text, int limit) {
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // the parser skips a byte-order mark
  while (i < text.size() && jsonBlank(text[i])) ++i;
  if (i == text.size() || (text[i] != '[' && text[i] != '{')) return true;
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return true;
    }
  }
  return true;  // unterminated: the parser reports it
}

}  // namespace

Result<nlohmann::json> decodeControlMessage(std::string_view bytes) {
  if (bytes.size() > controlMessageLimit)
    return fail("сообщение сервера больше " + std::to_string(controlMessageLimit) + " байт");
  if (!nestingWithin(bytes, controlNestingLimit))
    return fail("сообщение сервера: вложенность JSON глубже " + std::to_string(controlNestingLimit));
  std::istringstream in{std::string(bytes)};
  nlohmann::json value;
  try {
    in >> value;  // the first value only; the rest of the message does not count
  } catch (const nlohmann::json::exception& e) {
    return fail(clipText(std::string("сообщение сервера не JSON: ") + e.what(), errorTextBytes));
  }
  if (!value.is_object() && !value.is_null())
    return fail(std::string("сообщение сервера не объект JSON: ") + value.type_name());
  return value;
}

}  // namespace tvx::relay
