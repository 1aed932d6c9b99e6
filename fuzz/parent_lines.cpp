// The parent channel: any bytes on standard input come out as trimmed lines,
// none holding a line feed, none more than the input had.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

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
  std::size_t lines = 0;
  const bool ended = readParentLines(fd, [&](std::string_view line) {
    ++lines;
    fuzz::require(line.find('\n') == std::string_view::npos, "a line holds a line feed");
    fuzz::require(trimSpace(line) == line, "a line is not trimmed");
  });
  ::close(fd);
  fuzz::require(lines <= static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1,
                "more lines than the input had");
  fuzz::require(ended || input.size() >= parentLineLimit, "a short input did not simply end");
  return 0;
}
