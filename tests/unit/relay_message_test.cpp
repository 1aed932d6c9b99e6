// The decoder of the relay's control messages: what passes, what ends the
// connection, and the bounds that keep a hostile message cheap.
#include <gtest/gtest.h>

#include <string>

#include "agent/relay/control_message.hpp"
#include "common/text/text.hpp"

namespace tvx::test {
namespace {

using relay::controlMessageLimit;
using relay::controlNestingLimit;
using relay::decodeControlMessage;

// An object holding depth - 1 nested arrays: depth levels in all.
std::string nested(int depth, std::string_view inner = "1") {
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(inner) + std::string(depth - 1, ']') + "}";
}

TEST(ControlMessage, FirstValueMustBeAnObjectOrNull) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {R"({"op":"hello","paused":true})", true},
      {"null", true},
      {"\xEF\xBB\xBF{\"op\":\"hello\"}", true},
      {R"( {"op":"open","cid":"c"} and then anything [[[[)", true},
      {"[1,2]", false},
      {"\"hello\"", false},
      {"42", false},
      {"true", false},
      {"", false},
      {"{\"op\":", false},
      {"{\"op\":\"hel", false},
  };
  for (const auto& c : cases) {
    auto got = decodeControlMessage(c.bytes);
    EXPECT_EQ(got.has_value(), c.ok) << c.bytes;
    if (!got) {
      EXPECT_FALSE(got.error().text.empty()) << c.bytes;
    }
  }
  EXPECT_EQ((*decodeControlMessage(R"({"op":"open","cid":"x"})"))["cid"], "x");
}

TEST(ControlMessage, NestingIsBounded) {
  EXPECT_TRUE(decodeControlMessage(nested(controlNestingLimit)).has_value());
  auto deep = decodeControlMessage(nested(controlNestingLimit + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().text.find("вложенность"), std::string::npos) << deep.error().text;

  // Brackets inside strings, escaped quotes included, are text, not nesting.
  const std::string brackets(100, '[');
  EXPECT_TRUE(decodeControlMessage(R"({"a":")" + brackets + R"("})").has_value());
  EXPECT_TRUE(decodeControlMessage(R"({"a":"\")" + brackets + R"("})").has_value());
  // Only the first value counts: deep nesting after it is never parsed.
  EXPECT_TRUE(decodeControlMessage("{} " + std::string(1000, '[')).has_value());
  // A wall of brackets is refused by the count, not by building it.
  EXPECT_FALSE(decodeControlMessage(std::string(controlMessageLimit, '[')).has_value());
}

TEST(ControlMessage, SizeLimitAndShortErrors) {
  const std::string prefix = R"({"op":"x","pad":")";
  std::string atLimit = prefix + std::string(controlMessageLimit - prefix.size() - 2, 'p') + "\"}";
  ASSERT_EQ(atLimit.size(), controlMessageLimit);
  EXPECT_TRUE(decodeControlMessage(atLimit).has_value());
  EXPECT_FALSE(decodeControlMessage(atLimit + " ").has_value());

  // The parser quotes the unterminated string; the error must not carry it all.
  auto open = decodeControlMessage(R"({"op":")" + std::string(60000, 's'));
  ASSERT_FALSE(open.has_value());
  EXPECT_LE(open.error().text.size(), 200u);
  EXPECT_TRUE(open.error().text.starts_with("сообщение сервера не JSON: ")) << open.error().text;
}

TEST(ClipText, CutsAtCharacterBoundaries) {
  EXPECT_EQ(clipText("short", 10), "short");
  EXPECT_EQ(clipText("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(clipText("abcdefghijk", 10), "abcdefg\u2026");
  // "ж" is two bytes: never split, never more than the limit.
  const std::string cyrillic = "жжжжжж";  // 12 bytes
  for (std::size_t limit = 3; limit < 12; ++limit) {
    const std::string clipped = clipText(cyrillic, limit);
    EXPECT_LE(clipped.size(), limit);
    EXPECT_TRUE(clipped.ends_with("\u2026"));
    EXPECT_EQ((clipped.size() - 3) % 2, 0u) << limit;
  }
  EXPECT_EQ(clipText("abcdef", 2), "");
}

}  // namespace
}  // namespace tvx::test
