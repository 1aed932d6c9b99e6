// VERSION and the newer-than comparison: inputs are up to three versions
// separated by NUL bytes; the comparison must be a strict order on them.
#include <string_view>
#include <vector>

#include "agent/update/check.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  std::string_view rest = fuzz::text(data, size);
  std::vector<std::string_view> v;
  while (v.size() < 2) {
    const auto nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    v.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  v.push_back(rest);
  for (auto a : v) {
    fuzz::require(!newer(a, a), "a version newer than itself");
    for (auto b : v) {
      fuzz::require(!(newer(a, b) && newer(b, a)), "two versions each newer than the other");
      for (auto c : v)
        if (newer(a, b) && newer(b, c)) fuzz::require(newer(a, c), "newer is not transitive");
    }
  }
  return 0;
}
