// The log's escaping against the Unicode Character Database itself: every
// character that is a control, a separator, a space other than U+0020, a
// format character, default-ignorable or a bidirectional control must be
// escaped, and no other. A range left out of the generated table fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"

namespace tvx {
namespace {

const std::string ucd = "/usr/share/unicode";

// The code points of one property in a UCD property file ("X..Y ; Prop # ...").
void addProperty(std::vector<bool>& set, const std::string& file, const std::string& wanted) {
  std::ifstream in(ucd + "/" + file);
  ASSERT_TRUE(in) << file;
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    const auto semi = line.find(';');
    if (semi == std::string::npos) continue;
    std::string prop = line.substr(semi + 1);
    prop.erase(0, prop.find_first_not_of(' '));
    prop.erase(prop.find_last_not_of(' ') + 1);
    if (prop != wanted) continue;
    const std::string where = line.substr(0, semi);
    const auto dots = where.find("..");
    const unsigned long lo = std::stoul(where, nullptr, 16);
    const unsigned long hi = dots == std::string::npos ? lo : std::stoul(where.substr(dots + 2), nullptr, 16);
    for (unsigned long cp = lo; cp <= hi; ++cp) set[cp] = true;
  }
}

std::vector<bool> expectedInvisible() {
  std::vector<bool> set(0x110000, false);
  std::ifstream in(ucd + "/UnicodeData.txt");
  EXPECT_TRUE(in);
  unsigned long first = 0;
  bool inRange = false;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string part; std::getline(fields, part, ';');) f.push_back(part);
    const unsigned long cp = std::stoul(f[0], nullptr, 16);
    if (f[1].ends_with(", First>")) {
      first = cp;
      inRange = true;
      continue;
    }
    const unsigned long lo = inRange ? first : cp;
    inRange = false;
    const std::string& cat = f[2];
    if (cat == "Cc" || cat == "Cf" || cat == "Zl" || cat == "Zp" || (cat == "Zs" && cp != 0x20))
      for (unsigned long c = lo; c <= cp; ++c) set[c] = true;
  }
  addProperty(set, "DerivedCoreProperties.txt", "Default_Ignorable_Code_Point");
  addProperty(set, "PropList.txt", "Bidi_Control");
  return set;
}

TEST(Invisible, TheTableIsTheUnicodeDatabases) {
  if (!std::ifstream(ucd + "/UnicodeData.txt")) GTEST_SKIP() << "no Unicode data here (unicode-data)";
  const std::vector<bool> expected = expectedInvisible();
  int wrong = 0;
  for (char32_t cp = 0; cp < 0x110000 && wrong < 20; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (isInvisible(cp) != expected[cp]) {
      ++wrong;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned long>(cp) << " should "
                    << (expected[cp] ? "" : "not ") << "be escaped";
    }
  }
}

TEST(Invisible, TheLogShowsEveryOneAsAnEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.4.2\xf3\xa0\x81\x89", "0.4.2\\U000e0049"},    // a tag character after the version
      {"a\xd8\x9c" "b", "a\\u061cb"},                    // Arabic letter mark
      {"\xe1\xa0\x8e", "\\u180e"},                      // Mongolian vowel separator
      {"\xef\xbf\xb9", "\\ufff9"},                      // interlinear annotation anchor
      {"\xe2\x80\xae" "evil", "\\u202eevil"},            // right-to-left override
      {"\xef\xb8\x8f", "\\ufe0f"},                      // variation selector
      {"версия ✓", "версия ✓"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escapeControls(in), out) << out;
}

}  // namespace
}  // namespace tvx
