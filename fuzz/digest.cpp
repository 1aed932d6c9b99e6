// The digest file: the published digest is the text's first word.
#include <algorithm>
#include <string>

#include "agent/update/check.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  const std::string_view text = fuzz::text(data, size);
  const std::string digest = publishedDigest(text);
  constexpr std::string_view blanks = " \t\n\v\f\r";
  fuzz::require(digest.find_first_of(blanks) == std::string::npos, "the digest holds white space");
  fuzz::require(text.find(digest) != std::string_view::npos, "the digest is not in the text");
  // ASCII text: the first word between ASCII blanks, as a reader of the file sees it.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    const auto start = std::min(text.find_first_not_of(blanks), text.size());
    const std::string_view word = text.substr(start, text.find_first_of(blanks, start) - start);
    fuzz::require(digest == word, "the digest is not the first word");
  }
  return 0;
}
