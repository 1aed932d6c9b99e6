// The log's escaping: whatever an item holds, its line is one line of
// printable UTF-8, escaping is done once and for all, and an item that needs
// no escape appears whole, between its neighbours.
#include "agent/log.hpp"
#include "common/text/text.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  const std::string_view item = fuzz::text(data, size);
  const std::string line = formatLogLine(0, {"есть новая версия", item, "— обновляю"});
  fuzz::require(plainText(line), "a log line holds a control character or is not UTF-8");
  fuzz::require(escapeControls(line) == line, "a log line holds a character that escaping would change");
  if (escapeControls(item) == item)
    fuzz::require(line.find("есть новая версия " + std::string(item) + " — обновляю") != std::string::npos,
                  "a plain item is not in its line whole");
  const std::string quoted = quoteText(item);
  fuzz::require(plainText(quoted) && quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
                "a quoted text is not printable or not in quotes");
  return 0;
}
