// Pairing codes and device tokens of the local service.
#include "tools/devservice/registry.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tvx::devservice {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when a test changes now, so expiry is tested without sleeping. The
// function from fn() holds a pointer to this object, which must therefore outlive the registry and
// stay where it is.
struct FakeClock {
  Registry::Clock::time_point now{};
  Registry::Now fn() {
    return [this] { return now; };
  }
};

TEST(Registry, CodesAreEightUnambiguousCharactersAndDistinct) {
  Registry r;
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string code = r.issueCode();
    ASSERT_EQ(code.size(), 8u);
    // The allowed set has 32 characters and leaves out I, O, 0 and 1, which are easily confused.
    // Eight of them give 32^8, about 10^12 codes, so a repeat among 500 points to a broken
    // generator rather than to chance.
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << code;
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(Registry, ACodePairsOnceInAnyLetterCase) {
  Registry r;
  const std::string code = r.issueCode();
  std::string lower = code;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto paired = r.redeem(lower, "Mac of Anna");
  ASSERT_TRUE(paired) << paired.error().text;
  EXPECT_EQ(paired->token.size(), 64u);
  EXPECT_EQ(paired->device.name, "Mac of Anna");

  // The code was redeemed in lower case and is tried again as issued. The refusal shows that both
  // spellings count as one code.
  auto again = r.redeem(code, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, kUsedCode);
  EXPECT_EQ(again.error().code, 409);
}

TEST(Registry, WrongAndExpiredCodesAreRefusedWithTheirReasons) {
  FakeClock clock;
  Registry r(60s, clock.fn());
  const std::string code = r.issueCode();
  auto wrong = r.redeem("ABCDEFGH", "x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, kWrongCode);
  EXPECT_EQ(wrong.error().code, 403);
  EXPECT_FALSE(r.redeem("", "x"));

  // 61 s is just past the 60 s life, so the code is still remembered and reported as expired. Ten
  // minutes later it has been forgotten, and the answer changes to that for a wrong code.
  clock.now += 61s;
  auto late = r.redeem(code, "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, kExpiredCode);
  EXPECT_EQ(late.error().code, 410);
  // Long after its life the code is simply unknown.
  clock.now += 10min;
  EXPECT_EQ(r.redeem(code, "x").error().text, kWrongCode);
}

TEST(Registry, TokensFindTheirDeviceUntilItIsUnpaired) {
  Registry r;
  auto a = r.redeem(r.issueCode(), "A");
  auto b = r.redeem(r.issueCode(), "B");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->token, b->token);
  EXPECT_NE(a->device.id, b->device.id);
  EXPECT_EQ(r.deviceByToken(a->token)->name, "A");
  EXPECT_FALSE(r.deviceByToken(""));
  // One extra character must be enough to miss: the whole token is compared, not just its
  // beginning.
  EXPECT_FALSE(r.deviceByToken(a->token + "0"));

  EXPECT_TRUE(r.setPaused(a->device.id, true));
  EXPECT_TRUE(r.deviceByToken(a->token)->paused);
  EXPECT_FALSE(r.deviceByToken(b->token)->paused);
  EXPECT_FALSE(r.setPaused("nope", true));

  EXPECT_TRUE(r.unpair(a->device.id));
  EXPECT_FALSE(r.deviceByToken(a->token));
  EXPECT_FALSE(r.unpair(a->device.id));
  EXPECT_EQ(r.devices().size(), 1u);
}

}  // namespace
}  // namespace tvx::devservice
