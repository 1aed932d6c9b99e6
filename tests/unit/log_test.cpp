#include <gtest/gtest.h>

#include "agent/log.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx {
namespace {

TEST(LogLine, LocalDateTimeThenItemsJoinedBySpaces) {
  test::ScopedEnv tz("TZ", "Europe/Moscow");  // UTC+3 all year
  ::tzset();
  // 2026-01-02 21:04:05 UTC is 00:04:05 on the 3rd in Moscow.
  EXPECT_EQ(formatLogLine(1767387845, {"сеанс", "c1", ":", "ошибка"}), "2026/01/03 00:04:05 сеанс c1 : ошибка");
  EXPECT_EQ(formatLogLine(1767387845, {}), "2026/01/03 00:04:05");
}

TEST(LogLine, EscapesControlCharactersSoNoItemCanForgeALineOrDriveATerminal) {
  test::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const std::pair<std::string, std::string> cases[] = {
      {"0.5.0.\n2026/01/01 00:00:00 на связи с сервером\x1b[2J",
       "0.5.0.\\n2026/01/01 00:00:00 на связи с сервером\\x1b[2J"},
      {"a\r\tb\x7f", "a\\r\\tb\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\xff not UTF-8", "\\xff not UTF-8"},
      {"\xc2\x9b" "2J \xe2\x80\xa8 \xe2\x80\xae", "\\u009b2J \\u2028 \\u202e"},  // C1 CSI, line separator, bidi
      {"путь/с \"кавычками\" и \\", "путь/с \"кавычками\" и \\"},  // printable text stays as it is
  };
  for (const auto& [item, shown] : cases)
    EXPECT_EQ(formatLogLine(0, {"есть", item}), "1970/01/01 00:00:00 есть " + shown);
}

}  // namespace
}  // namespace tvx
