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

}  // namespace
}  // namespace tvx
