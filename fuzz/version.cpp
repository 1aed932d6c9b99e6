// VERSION and the newer-than comparison: inputs are up to three versions
// separated by NUL bytes. The comparison must be a strict order on them, and
// on short versions of digits and dots it must be the order of their first
// three numbers read as integers.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/update/check.hpp"
#include "fuzz/fuzz.hpp"

namespace {

// The first three numbers of a version made of digits and dots, each at most
// nine digits long; nothing for any other version.
std::optional<std::array<long, 3>> shortNumbers(std::string_view v) {
  std::array<long, 3> out{};
  std::size_t i = 0;
  for (std::size_t start = 0; start <= v.size(); ++i) {
    const std::size_t dot = std::min(v.find('.', start), v.size());
    const std::string_view part = v.substr(start, dot - start);
    if (part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (i < 3 && !part.empty()) out[i] = std::stol(std::string(part));
    start = dot + 1;
  }
  return out;
}

}  // namespace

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
      const auto x = shortNumbers(a), y = shortNumbers(b);
      if (x && y) fuzz::require(newer(a, b) == (*x > *y), "newer differs from the order of the numbers");
    }
  }
  return 0;
}
