// The update archive's reader and judge: whatever the bytes, an archive found
// fit has entries whose names are sound, whose data lie inside the archive
// and unpack to their declared sizes at most, within the limits. Inputs whose
// first byte is 0 are names and contents (NUL-separated pairs) made into an
// archive as a zip tool makes it: it must read back as made.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agent/update/unpack.hpp"
#include "agent/update/zip.hpp"
#include "fuzz/fuzz.hpp"
#include "tests/support/zip_writer.hpp"

namespace {

using namespace tvx;

// Small limits, so that inputs reach them.
const ArchiveLimits limits{64, 1 << 20, std::chrono::seconds(10)};

// Relative, and no part of it empty, "." or "..".
bool soundName(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.front() == '/') return false;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

void judgeRaw(std::string_view bytes) {
  const zip::Source source = zip::memorySource(bytes);
  auto plan = judgeArchive(source, limits);
  if (!plan) {
    fuzz::require(plan.error().text.starts_with(zip::unfitPrefix), "an error without its prefix");
    return;
  }
  fuzz::require(plan->items.size() <= limits.entries && plan->totalSize <= limits.totalSize, "over the limits");
  for (const auto& item : plan->items) {
    const zip::Entry& e = item.entry;
    fuzz::require(soundName(e.name), "a name that leaves the folder");
    fuzz::require(e.dataOffset <= bytes.size() && e.packedSize <= bytes.size() - e.dataOffset,
                  "data outside the archive");
    fuzz::require((installedMode(e) & 07022) == 0, "a mode others may write or that runs as another");
    std::uint64_t unpacked = 0;
    (void)zip::readData(source, e, [&](std::string_view piece) -> Result<> {
      unpacked += piece.size();
      return {};
    });
    fuzz::require(unpacked <= e.size, "more data than declared");
  }
}

void roundTrip(std::string_view rest) {
  test::ZipWriter writer;
  std::vector<std::pair<std::string, std::string>> made;
  std::set<std::string> names;
  while (made.size() < 8) {
    const auto a = rest.find('\0');
    if (a == std::string_view::npos) break;
    const auto b = rest.find('\0', a + 1);
    if (b == std::string_view::npos) break;
    // Names from hex digits only: always sound, never alike, and no longer
    // than a file name may be (255 bytes; the judge takes 1024 for a path).
    std::string name = "Tavrix Browser.app/";
    for (unsigned char c : rest.substr(0, std::min<std::size_t>(a, 255))) name += "0123456789abcdef"[c & 15];
    const std::string content(rest.substr(a + 1, b - a - 1));
    rest.remove_prefix(b + 1);
    if (name.back() == '/' || !names.insert(name).second) continue;
    writer.add(test::zipFile(name, content, 0100644));
    made.emplace_back(name, content);
  }
  const std::string bytes = writer.finish();
  const zip::Source source = zip::memorySource(bytes);
  auto plan = judgeArchive(source, limits);
  fuzz::require(plan.has_value(), "an archive made from sound names was refused");
  fuzz::require(plan->items.size() == made.size(), "entries lost or added");
  for (std::size_t i = 0; i < made.size(); ++i) {
    fuzz::require(plan->items[i].entry.name == made[i].first, "a name read otherwise");
    std::string content;
    const auto read = zip::readData(source, plan->items[i].entry, [&](std::string_view piece) -> Result<> {
      content += piece;
      return {};
    });
    fuzz::require(read.has_value() && content == made[i].second, "a content read otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tvx::fuzz::text(data, size);
  judgeRaw(input);
  if (!input.empty() && input.front() == '\0') roundTrip(input.substr(1));
  return 0;
}
