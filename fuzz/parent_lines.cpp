// The parent channel: any bytes on standard input come out as trimmed lines,
// none holding a line feed; below the line limit, exactly the input split at
// its line feeds (a last line without one counts when it is not empty).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/program/parent.hpp"
#include "common/text/text.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  const std::string_view input = fuzz::text(data, size);
  // The input as a file read from its start, as standard input would be.
  const int fd = ::memfd_create("parent", MFD_CLOEXEC);
  fuzz::require(fd >= 0 && ::write(fd, data, size) == static_cast<ssize_t>(size) && ::lseek(fd, 0, SEEK_SET) == 0,
                "no input file");
  std::vector<std::string> lines;
  const bool ended = readParentLines(fd, [&](std::string_view line) {
    fuzz::require(line.find('\n') == std::string_view::npos, "a line holds a line feed");
    fuzz::require(trimSpace(line) == line, "a line is not trimmed");
    lines.emplace_back(line);
  });
  ::close(fd);
  fuzz::require(lines.size() <= static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1,
                "more lines than the input had");
  if (input.size() < parentLineLimit) {
    fuzz::require(ended, "a short input did not simply end");
    std::vector<std::string> plain;
    for (std::size_t start = 0; start < input.size();) {
      const std::size_t nl = input.find('\n', start);
      if (nl == std::string_view::npos) {
        plain.push_back(trimSpace(input.substr(start)));
        break;
      }
      plain.push_back(trimSpace(input.substr(start, nl - start)));
      start = nl + 1;
    }
    fuzz::require(lines == plain, "the lines are not the input's lines");
  }
  return 0;
}
