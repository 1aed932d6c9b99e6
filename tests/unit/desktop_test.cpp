/*
 * Checks how the agent talks to the user: text is quoted into an AppleScript, osascript runs it,
 * and what it prints is split into a button and a typed text. The sandbox answers in osascript's
 * place and records the arguments, so the tests compare whole scripts as well as results. Two
 * switches change the route: TVX_NODIALOG suppresses the scripts, and TVX_PARENT sends notices to
 * standard output as JSON when that is a pipe. The log line is checked on the banner, silenced and
 * pipe routes alike.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/desktop.hpp"
#include "common/sys/fd.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx {
namespace {

using test::AgentSandbox;
using test::DialogAnswer;
using test::ScopedSwitch;
using Call = std::vector<std::string>;
using ::testing::HasSubstr;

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
  // Three characters in, one backslash added before the quote, and the two enclosing quotes: 3 + 1
  // + 2 = 6.
  EXPECT_EQ(q("a\"b").size(), 6u);
}

// With the text first, the last "button returned:" ends it; with the button first, all that
// follows the first "text returned:" is text. So "a, text returned:b" stays in one piece. Output
// without a button is no reply, even if it has text.
TEST(DialogReply, FieldsAreReadByNameInEitherOrder) {
  struct {
    std::string output;
    std::optional<DialogReply> reply;
  } cases[] = {
      {"button returned:OK", DialogReply{"OK", std::nullopt}},
      {"button returned:Подключить, text returned: ab12 ", DialogReply{"Подключить", " ab12 "}},
      {"text returned:ab12, button returned:Подключить", DialogReply{"Подключить", "ab12"}},
      // What the user typed may look like a field: the button is ours and last.
      {"text returned:x, button returned:Отмена, button returned:Подключить", DialogReply{"Подключить", "x, button returned:Отмена"}},
      {"button returned:Подключить, text returned:a, text returned:b", DialogReply{"Подключить", "a, text returned:b"}},
      {"text returned:abc", std::nullopt},
      {"", std::nullopt},
      {"gave up:true", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto reply = parseDialogReply(c.output);
    // Both must agree on whether there is a reply before either is dereferenced; the cases that
    // expect none end at the next line.
    ASSERT_EQ(reply.has_value(), c.reply.has_value()) << c.output;
    if (!reply) continue;
    EXPECT_EQ(reply->button, c.reply->button) << c.output;
    EXPECT_EQ(reply->text, c.reply->text) << c.output;
  }
}

class Dialogs : public ::testing::Test {
 protected:
  AgentSandbox box;
  // An entry is a whole argument list, {"osascript", "-e", script}, so index 2 is the script text
  // the tests compare.
  std::vector<Call> scripts() const { return box.tools().calls("osascript"); }
};

TEST_F(Dialogs, NotifyLogsAndPostsABanner) {
  notify(box.process().switches, "Ассистент открыл \"браузер\"");
  EXPECT_EQ(box.logLines(), std::vector<std::string>{"уведомление: Ассистент открыл \"браузер\""});
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_EQ(scripts()[0], (Call{"osascript", "-e",
                                "display notification \"Ассистент открыл \\\"браузер\\\"\" with title "
                                "\"Tavrix Браузер\""}));
  EXPECT_EQ(box.tools().notifications(), std::vector<std::string>{"Ассистент открыл \"браузер\""});
}

TEST_F(Dialogs, AlertShowsAnOkDialog) {
  alert(box.process().switches, "Готово!\n\nВторой абзац");
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_EQ(scripts()[0][2],
            "display dialog \"Готово!\n\nВторой абзац\" with title \"Tavrix Браузер\" buttons {\"OK\"} "
            "default button 1 with icon note");
}

// What the user does in the code prompt, and the code that comes of it.
TEST_F(Dialogs, AskCodeReturnsTheCodeOnlyWhenTheUserConnects) {
  // The same answer as a plain button press, but with the text field printed ahead of the button,
  // to show that askCode does not depend on the order.
  DialogAnswer textFirst = DialogAnswer::button("Подключить", "X7Y8");
  textFirst.textFirst = true;
  struct {
    const char* what;
    DialogAnswer answer;
    std::string code;
  } cases[] = {
      {"connect, spaces around", DialogAnswer::button("Подключить", "  ab12 cd \n"), "ab12 cd"},
      {"Return connects", DialogAnswer::returnKey("ABCD2345"), "ABCD2345"},
      {"connect with an empty field", DialogAnswer::button("Подключить", ""), ""},
      {"cancel after typing", DialogAnswer::button("Отмена", "ABCD2345"), ""},
      {"Escape after typing", {"{escape}", "ABCD2345", false}, ""},
      {"text field printed first", textFirst, "X7Y8"},
  };
  for (const auto& c : cases) {
    box.tools().answerDialogs({c.answer});
    // Blanks are trimmed at the ends and kept inside: "  ab12 cd \n" gives "ab12 cd". Cancelling
    // gives the same empty string as an empty field, so a caller cannot tell the two apart.
    EXPECT_EQ(askCode(box.process().switches), c.code) << c.what;
  }
  EXPECT_EQ(scripts().back()[2],
            "display dialog \"Введите код подключения из кабинета tavrix.ai (раздел «Браузер на Mac»):\" "
            "default answer \"\" with title \"Tavrix Браузер\" buttons {\"Отмена\", \"Подключить\"} default "
            "button 2 cancel button 1");
}

TEST_F(Dialogs, OsaReturnsTrimmedOutputAndTheRunsError) {
  Completed r = osa(box.process().switches, "display dialog \"x\"");
  EXPECT_EQ(r.output, "button returned:OK");
  EXPECT_TRUE(r.status);

  // A cancelled dialog makes osascript exit with 1 and print nothing, so the caller learns of it
  // from the status and not from the output.
  box.tools().answerDialogs({DialogAnswer::escapeKey()});  // "Cancel", the default buttons' cancel button
  r = osa(box.process().switches, "display dialog \"x\"");
  EXPECT_EQ(r.output, "");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "exit status 1");
}

// With both switches on, TVX_NODIALOG wins. osa reports its own error without starting osascript,
// and askCode turns that into an empty code.
TEST_F(Dialogs, NoDialogSilencesEverythingButTheLogLine) {
  ScopedSwitch quiet(box.process(), "TVX_NODIALOG", "1");
  ScopedSwitch parent(box.process(), "TVX_PARENT", "1");
  notify(box.process().switches, "n");
  alert(box.process().switches, "a");
  EXPECT_EQ(askCode(box.process().switches), "");
  Completed r = osa(box.process().switches, "x");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "no dialogs");
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(box.logLines(), std::vector<std::string>{"уведомление: n"});
}

TEST_F(Dialogs, MissingOsascriptFailsQuietly) {
  box.tools().remove("osascript");
  notify(box.process().switches, "n");
  EXPECT_EQ(askCode(box.process().switches), "");
  EXPECT_FALSE(osa(box.process().switches, "x").status);
  // The one line is the notice's. Neither askCode nor osa adds a log line when the program cannot
  // be started.
  EXPECT_EQ(box.logLines().size(), 1u);
}

// Standard output pointed at a pipe for the length of a test, as the menu-bar
// application starts the agent.
class StdoutPipe {
 public:
  // Nothing reads the pipe before take(), so what a test writes must fit in the pipe's buffer or
  // the write would block. gtest prints to standard output as well, so checks belong after take().
  StdoutPipe() {
    auto ends = makePipe();
    if (!ends) throw std::runtime_error(ends.error().text);
    read_ = std::move(ends->read);
    // Kept before dup2 replaces descriptor 1, since there would be no way back to the real output
    // afterwards.
    saved_ = UniqueFd(::dup(STDOUT_FILENO));
    ::dup2(ends->write.get(), STDOUT_FILENO);
  }
  // Restores the output even when a test leaves early; after take() it repeats the same dup2,
  // which changes nothing.
  ~StdoutPipe() { ::dup2(saved_.get(), STDOUT_FILENO); }
  // Everything written so far, after standard output is restored.
  std::string take() {
    ::dup2(saved_.get(), STDOUT_FILENO);
    // The dup2 above also closed the pipe's last write end, so readToEnd meets the end of the data
    // instead of waiting for more.
    std::string out;
    (void)readToEnd(read_.get(), out);
    return out;
  }

 private:
  UniqueFd read_, saved_;
};

TEST_F(Dialogs, UnderTheApplicationANoticeGoesToItAsOneJsonLine) {
  ScopedSwitch parent(box.process(), "TVX_PARENT", "1");
  // A quote, a backslash and a line break, the characters JSON has to escape. A raw line break
  // would split the notice in two for a reader that goes line by line.
  const std::string text = "Версия \"1.2\" — C:\\путь\nвторая строка";
  std::string written;
  {
    StdoutPipe out;
    notify(box.process().switches, text);
    notify(box.process().switches, "второе");
    written = out.take();
  }
  EXPECT_TRUE(scripts().empty());  // no Script Editor banner
  // Two notices, two line ends: the break inside the first text must have been escaped. The parse
  // below relies on this to cut out the first object whole.
  ASSERT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
  const auto first = nlohmann::json::parse(written.substr(0, written.find('\n')));
  EXPECT_EQ(first, (nlohmann::json{{"notice", text}}));
  EXPECT_THAT(written, HasSubstr("{\"notice\":\"второе\"}\n"));
  EXPECT_EQ(box.logLines().size(), 2u);
}

TEST_F(Dialogs, WithoutAPipeFromTheApplicationANoticeFallsBackToOsascript) {
  ScopedSwitch parent(box.process(), "TVX_PARENT", "1");
  // An older application hands the agent its log file as standard output.
  const std::filesystem::path log = box.home() / "agent.log";
  // A regular file, not a pipe, becomes standard output, and that is what makes notify choose
  // osascript although TVX_PARENT is set.
  UniqueFd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  UniqueFd saved(::dup(STDOUT_FILENO));
  ::dup2(file.get(), STDOUT_FILENO);
  notify(box.process().switches, "n");
  ::dup2(saved.get(), STDOUT_FILENO);
  EXPECT_EQ(box.tools().notifications(), std::vector<std::string>{"n"});
  // No JSON line may end up in the log file through standard output.
  EXPECT_EQ(test::slurp(log), "");
}

}  // namespace
}  // namespace tvx
