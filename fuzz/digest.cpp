// The digest file: the published digest is one word taken from the text.
#include <string>

#include "agent/update/check.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  const std::string_view text = fuzz::text(data, size);
  const std::string digest = publishedDigest(text);
  fuzz::require(digest.find_first_of(" \t\n\v\f\r") == std::string::npos, "the digest holds white space");
  fuzz::require(text.find(digest) != std::string_view::npos, "the digest is not in the text");
  return 0;
}
