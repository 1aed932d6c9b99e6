#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/desktop.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx {
namespace {

using test::AgentSandbox;
using test::ScopedEnv;
using test::ScopedSwitch;
using Call = std::vector<std::string>;

TEST(AppleScriptLiteral, QuotesAndBackslashesAreEscapedOnce) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},          // six characters: " a \ " b "
      {"a\\b", "\"a\\\\b\""},          // one backslash stands twice
      {"\\\"", "\"\\\\\\\"\""},        // backslash quote -> three backslashes and a quote
      {"line\nbreak", "\"line\nbreak\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(q(c.in), c.out) << c.in;
  EXPECT_EQ(q("a\"b").size(), 6u);
}

class Dialogs : public ::testing::Test {
 protected:
  AgentSandbox box;
  std::vector<Call> scripts() const { return box.tools().calls("osascript"); }
};

TEST_F(Dialogs, NotifyLogsAndPostsABanner) {
  notify(box.process().switches, "Ассистент открыл \"браузер\"");
  EXPECT_EQ(box.logLines(), std::vector<std::string>{"уведомление: Ассистент открыл \"браузер\""});
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_EQ(scripts()[0], (Call{"osascript", "-e",
                                "display notification \"Ассистент открыл \\\"браузер\\\"\" with title "
                                "\"Tavrix Браузер\""}));
}

TEST_F(Dialogs, AlertShowsAnOkDialog) {
  alert(box.process().switches, "Готово!\n\nВторой абзац");
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_EQ(scripts()[0][2],
            "display dialog \"Готово!\n\nВторой абзац\" with title \"Tavrix Браузер\" buttons {\"OK\"} "
            "default button 1 with icon note");
}

TEST_F(Dialogs, AskCodeTakesWhatFollowsTheMarkerTrimmed) {
  struct {
    std::string output;
    int status;
    std::string code;
  } cases[] = {
      {"button returned:Подключить, text returned:  ab12 cd \n", 0, "ab12 cd"},
      {"button returned:Подключить, text returned:\n", 0, ""},
      {"button returned:Отмена\n", 0, ""},
      {"text returned:abc", 1, ""},  // a failed run yields nothing, whatever it printed
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    box.tools().answer("osascript", c.output, c.status);
    EXPECT_EQ(askCode(box.process().switches), c.code) << c.output;
  }
  EXPECT_EQ(scripts().back()[2],
            "display dialog \"Введите код подключения из кабинета tavrix.ai (раздел «Браузер на Mac»):\" "
            "default answer \"\" with title \"Tavrix Браузер\" buttons {\"Отмена\", \"Подключить\"} default "
            "button 2");
}

TEST_F(Dialogs, OsaReturnsTrimmedOutputAndTheRunsError) {
  box.tools().answer("osascript", " button returned:OK \n", 3);
  Completed r = osa(box.process().switches, "display dialog \"x\"");
  EXPECT_EQ(r.output, "button returned:OK");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "exit status 3");
}

TEST_F(Dialogs, NoDialogSilencesEverythingButTheLogLine) {
  ScopedSwitch quiet(box.process(), "TVX_NODIALOG", "1");
  notify(box.process().switches, "n");
  alert(box.process().switches, "a");
  box.tools().answer("osascript", "text returned:abc");
  EXPECT_EQ(askCode(box.process().switches), "");
  Completed r = osa(box.process().switches, "x");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "no dialogs");
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(box.logLines(), std::vector<std::string>{"уведомление: n"});
}

TEST_F(Dialogs, MissingOsascriptFailsQuietly) {
  ScopedEnv noTools("PATH", "/nonexistent");
  notify(box.process().switches, "n");
  EXPECT_EQ(askCode(box.process().switches), "");
  EXPECT_FALSE(osa(box.process().switches, "x").status);
  EXPECT_EQ(box.logLines().size(), 1u);
}

}  // namespace
}  // namespace tvx
