// What "codesign -d -r-" writes to standard output: the designated
// requirement is one line taken from it, one that begins with the marker, and
// a requirement written in codesign's form reads back trimmed. The first byte
// chooses: 0 for codesign's form around the rest as the requirement, anything
// else for the whole input as the output.
#include <string>

#include "agent/update/verify.hpp"
#include "common/text/text.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  std::string_view text = fuzz::text(data, size);
  if (!text.empty() && text.front() == '\0') {
    text.remove_prefix(1);
    if (text.find('\n') != std::string_view::npos) return 0;
    const std::string output = "# a comment\ndesignated => " + std::string(text) + "\nlibrary => more\n";
    const std::string expected = trimSpace(text);
    const auto requirement = designatedRequirement(output);
    if (expected.empty() || expected.starts_with("cdhash"))
      fuzz::require(!requirement, "an ad-hoc or empty requirement was taken");
    else
      fuzz::require(requirement == expected, "the requirement is not the one codesign wrote");
    return 0;
  }
  const auto requirement = designatedRequirement(text);
  if (!requirement) return 0;
  fuzz::require(!requirement->empty() && requirement->find('\n') == std::string::npos, "not one line");
  fuzz::require((text.starts_with("designated => ") || text.find("\ndesignated => ") != std::string_view::npos) &&
                    text.find(*requirement) != std::string_view::npos,
                "a requirement codesign did not write at the start of a line");
  return 0;
}
