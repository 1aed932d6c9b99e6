#include "agent/update/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "agent/log.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

// A place taken when the usual one is not free: the usual name, "-" and six
// letters or digits.
constexpr std::size_t freshLetters = 6;
constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string freshName(const std::string& usual) {
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string name = usual + "-";
  for (std::size_t i = 0; i < freshLetters; ++i) name += alphabet[pick(random)];
  return name;
}

bool isFreshName(std::string_view name, const std::string& usual) {
  if (name.size() != usual.size() + 1 + freshLetters || !name.starts_with(usual + "-")) return false;
  return std::ranges::all_of(name.substr(usual.size() + 1),
                             [](char c) { return alphabet.find(c) != std::string_view::npos; });
}

// Attempts in a row that find a fresh name taken too before giving up.
constexpr int freshTries = 16;

}  // namespace

Staging::Staging(const fs::path& bundle, const SwapOps& ops)
    : bundle_(bundle), usual_(bundle.string() + ".update"), path_(usual_), ops_(ops) {}

Staging::~Staging() { removeHeld(); }

void Staging::clear() const {
  std::vector<fs::path> leftovers = {usual_};
  const std::string usual = usual_.filename().string();
  std::error_code ec;
  for (auto it = fs::directory_iterator(usual_.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (isFreshName(it->path().filename().string(), usual)) leftovers.push_back(it->path());
  for (const fs::path& leftover : leftovers)
    if (auto removed = ops_.removeAll(leftover); !removed)
      logLine({"не удалось удалить папку прошлого обновления:", removed.error().text});
}

Result<> Staging::create() {
  const fs::path parentPath = bundle_.parent_path();
  parent_.reset(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_) return fail("open " + parentPath.string() + ": " + std::strerror(errno));
  const std::string usual = usual_.filename().string();
  std::string name = usual;
  for (int tries = 0; ::mkdirat(parent_.get(), name.c_str(), 0700) != 0; ++tries) {
    // Whatever is at the name is not ours to use: this attempt goes elsewhere.
    if (errno != EEXIST || tries == freshTries)
      return fail("mkdir " + (parentPath / name).string() + ": " + std::strerror(errno));
    name = freshName(usual);
  }
  path_ = parentPath / name;
  if (name != usual) logLine({"папка", usual_.string(), "занята, обновление идёт в", path_.string()});
  held_.reset(::openat(parent_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!held_ || ::fstat(held_.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    held_.reset();
    return fail("папка " + path_.string() + " подменена во время обновления");
  }
  id_ = {st.st_dev, st.st_ino};
  return {};
}

// Empties the held folder through its descriptor, then removes it from the
// parent only if the entry there is still this folder.
void Staging::removeHeld() {
  if (!held_) return;
  if (auto emptied = emptyFolder(held_.get()); !emptied) {
    logLine({"не удалось удалить папку обновления:", path_.string() + ": " + emptied.error().text});
    return;
  }
  const std::string name = path_.filename().string();
  struct stat st{};
  if (::fstatat(parent_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && Identity{st.st_dev, st.st_ino} == id_)
    ::unlinkat(parent_.get(), name.c_str(), AT_REMOVEDIR);
}

}  // namespace tvx
