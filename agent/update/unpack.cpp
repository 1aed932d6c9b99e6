#include "agent/update/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "common/sys/fd.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"

namespace tvx {
namespace {

using zip::Entry;
using zip::Kind;
using zip::unfit;

// ditto -c --sequesterRsrc keeps extended attributes and resource forks in
// AppleDouble files below this top-level folder.
constexpr std::string_view sideFiles = "__MACOSX";

// Longest name and link target taken: the system's own path limit on macOS.
constexpr std::size_t nameLimit = 1024;

// A name's '/'-separated parts, a folder's trailing '/' left out.
std::vector<std::string_view> partsOf(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Text an archive may use as a name or a link target: UTF-8 without control
// characters (C0, DEL, C1) or backslashes, no longer than the system takes.
bool plainName(std::string_view s) {
  if (s.size() > nameLimit) return false;
  while (!s.empty()) {
    const auto [cp, n] = decodeUtf8(s);
    if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '\\') return false;
    s.remove_prefix(n);
  }
  return true;
}

// Why the entry's name is not fit, or "" when it is.
std::string nameProblem(const Entry& e) {
  if (e.name.empty() || e.name == "/") return "пустое имя";
  if (e.name.size() > nameLimit)
    return "имя длиннее " + std::to_string(nameLimit) + " байт: " + quoteText(e.name.substr(0, 40)) + "…";
  if (!plainName(e.name)) return "имя " + quoteText(e.name) + " не UTF-8 или с управляющим символом";
  if (e.name.front() == '/') return e.name + ": абсолютный путь";
  for (std::string_view part : partsOf(e.name)) {
    if (part == "..") return e.name + ": путь выходит из папки (..)";
    if (part.empty() || part == ".") return e.name + ": пустая часть пути";
  }
  return "";
}

std::string folded(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  return asciiLower(name);
}

// Whether a link at linkName with target stays inside its top-level folder:
// the target climbs first ("../..", never below the top-level folder), then
// only descends. A ".." after a descent would climb from wherever a link on
// the way led, not from where the name says.
bool targetStaysInside(std::string_view linkName, std::string_view target) {
  if (target.empty() || target.front() == '/' || !plainName(target)) return false;
  std::size_t depth = partsOf(linkName).size() - 1;  // the link's folder, counted from the top
  if (depth == 0) return false;                      // a link in place of a top-level folder
  bool descended = false;
  for (std::string_view part : partsOf(target)) {
    if (part.empty() || part == ".") return false;
    if (part == "..") {
      if (descended || depth <= 1) return false;
      --depth;
    } else {
      descended = true;
    }
  }
  return !target.ends_with('/');
}

Result<std::string> linkTarget(const zip::Source& source, const Entry& e) {
  if (e.size > nameLimit) return unfit(e.name + ": ссылка ведёт за пределы приложения");
  std::string target;
  auto read = zip::readData(source, e, [&](std::string_view piece) -> Result<> {
    target += piece;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return target;
}

}  // namespace

unsigned installedMode(const Entry& e) {
  if (e.kind == Kind::folder) return 0755;
  return (e.hasMode && (e.mode & 0111) != 0) ? 0755 : 0644;
}

Result<ArchivePlan> judgeArchive(const zip::Source& source, const ArchiveLimits& limits) {
  auto entries = zip::readDirectory(source, limits.entries);
  if (!entries) return std::unexpected(entries.error());

  ArchivePlan plan;
  std::set<std::string> names, notFolders;
  for (Entry& e : *entries) {
    if (std::string why = nameProblem(e); !why.empty()) return unfit(why);
    if (!names.insert(folded(e.name)).second) return unfit(e.name + ": имя повторяется");
    if (e.kind != Kind::folder) notFolders.insert(folded(e.name));
    if (e.size > limits.totalSize - plan.totalSize)
      return unfit("распакованный больше " + std::to_string(limits.totalSize) + " байт");
    plan.totalSize += e.size;
    if (partsOf(e.name).front() == sideFiles) continue;
    ArchivePlan::Item item{std::move(e), {}};
    if (item.entry.kind == Kind::link) {
      auto target = linkTarget(source, item.entry);
      if (!target) return std::unexpected(target.error());
      if (!targetStaysInside(item.entry.name, *target))
        return unfit(item.entry.name + ": ссылка ведёт за пределы приложения");
      item.linkTarget = std::move(*target);
    }
    plan.items.push_back(std::move(item));
  }
  // Nothing lies beneath a link or a file, whichever comes first in the archive.
  for (const auto& item : plan.items) {
    const std::string name = folded(item.entry.name);
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      if (notFolders.contains(name.substr(0, slash)))
        return unfit(item.entry.name + ": лежит за ссылкой или в файле " + name.substr(0, slash));
  }
  return plan;
}

namespace {

// Writes one plan into a held folder, every step relative to a descriptor.
class Writer {
 public:
  Writer(const zip::Source& source, int into, const ArchiveLimits& limits)
      : source_(source), into_(into), limits_(limits),
        deadline_(std::chrono::steady_clock::now() + limits.timeLimit) {}

  Result<> write(const ArchivePlan::Item& item) {
    const Entry& e = item.entry;
    const auto parts = partsOf(e.name);
    auto parent = openFolders(parts, parts.size() - 1);
    if (!parent) return std::unexpected(parent.error());
    const std::string last(parts.back());
    switch (e.kind) {
      case Kind::folder: {
        auto folder = folderAt(parent->get(), last, e.name);
        if (!folder) return std::unexpected(folder.error());
        return {};
      }
      case Kind::link:
        if (::symlinkat(item.linkTarget.c_str(), parent->get(), last.c_str()) != 0) return failed(e.name, errno);
        return {};
      case Kind::file:
        return writeFile(parent->get(), last, e);
    }
    return {};
  }

 private:
  std::unexpected<Error> failed(const std::string& name, int err) const {
    return fail("распаковка: " + name + ": " + std::strerror(err), err);
  }

  Result<> inTime() const {
    if (std::chrono::steady_clock::now() < deadline_) return {};
    const auto ms = limits_.timeLimit.count();
    return fail("распаковка: не закончилась за " +
                (ms > 0 && ms % 1000 == 0 ? std::to_string(ms / 1000) + " с" : std::to_string(ms) + " мс"));
  }

  // The folder name in parent: made with mode 0755 when missing (whatever the
  // umask), and opened without following a link.
  Result<UniqueFd> folderAt(int parent, const std::string& name, const std::string& shown) {
    const bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return failed(shown, errno);
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return failed(shown, errno);
    if (made && ::fchmod(fd.get(), 0755) != 0) return failed(shown, errno);
    return fd;
  }

  // The folder that holds parts[0..count), made where missing.
  Result<UniqueFd> openFolders(const std::vector<std::string_view>& parts, std::size_t count) {
    UniqueFd at(::fcntl(into_, F_DUPFD_CLOEXEC, 0));
    if (!at) return failed(".", errno);
    std::string shown;
    for (std::size_t i = 0; i < count; ++i) {
      shown += std::string(parts[i]) + "/";
      auto next = folderAt(at.get(), std::string(parts[i]), shown);
      if (!next) return std::unexpected(next.error());
      at = std::move(*next);
    }
    return at;
  }

  Result<> writeFile(int parent, const std::string& name, const Entry& e) {
    if (auto ok = inTime(); !ok) return ok;
    UniqueFd fd(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return failed(e.name, errno);
    auto data = zip::readData(source_, e, [&](std::string_view piece) -> Result<> {
      if (piece.size() > limits_.totalSize - written_)
        return fail("распаковка: больше " + std::to_string(limits_.totalSize) + " байт");
      written_ += piece.size();
      if (auto ok = inTime(); !ok) return ok;
      if (auto w = writeAll(fd.get(), piece); !w) return failed(e.name, w.error().code);
      return {};
    });
    if (!data) return data;
    if (::fchmod(fd.get(), installedMode(e)) != 0) return failed(e.name, errno);
    if (::close(fd.release()) != 0) return failed(e.name, errno);
    return {};
  }

  const zip::Source& source_;
  int into_;
  const ArchiveLimits& limits_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t written_ = 0;
};

}  // namespace

Result<> unpackArchive(const zip::Source& source, const ArchivePlan& plan, int into, const ArchiveLimits& limits) {
  Writer writer(source, into, limits);
  for (const auto& item : plan.items)
    if (auto written = writer.write(item); !written) return written;
  return {};
}

}  // namespace tvx
