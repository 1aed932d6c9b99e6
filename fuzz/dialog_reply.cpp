// osascript's text for a dialog's result: any text is read without a fault,
// and a record osascript prints for a button and what the user typed reads
// back to exactly those, in either field order, whatever was typed.
#include <string>

#include "agent/desktop.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  const std::string_view input = fuzz::text(data, size);
  (void)parseDialogReply(input);

  // The first byte picks one of the dialog's buttons (titles are ours); the
  // rest is what the user typed.
  if (input.empty()) return 0;
  static constexpr std::string_view buttons[] = {"Подключить", "Отмена", "OK"};
  const std::string button(buttons[static_cast<unsigned char>(input[0]) % 3]);
  const std::string typed(input.substr(1));
  for (const std::string& printed : {"button returned:" + button + ", text returned:" + typed,
                                     "text returned:" + typed + ", button returned:" + button}) {
    const auto reply = parseDialogReply(printed);
    fuzz::require(reply.has_value(), "a dialog's record is not read");
    fuzz::require(reply->button == button, "another button is read");
    fuzz::require(reply->text == typed, "another text is read");
  }
  const auto plain = parseDialogReply("button returned:" + button);
  fuzz::require(plain && plain->button == button && !plain->text, "a dialog without a field is misread");
  return 0;
}
