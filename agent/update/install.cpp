#include "agent/update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/desktop.hpp"
#include "agent/log.hpp"
#include "agent/process.hpp"
#include "common/bundle.hpp"
#include "common/sys/fd.hpp"
#include "common/sys/spawn.hpp"
#include "common/text/text.hpp"
#include "agent/update/check.hpp"
#include "agent/update/download.hpp"
#include "agent/update/unpack.hpp"
#include "agent/update/verify.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

// A version is a short line; an agent that prints more is not one we publish.
constexpr std::size_t trialOutputLimit = 4096;

constexpr std::string_view archiveName = "app.zip";

// The folder beside the bundle where the new one is unpacked. It is made
// afresh by this attempt and held by descriptor from then on: every later
// step works relative to it, so whoever can write beside the bundle may rename
// it or put another folder at its name without steering the attempt. The
// bundle's parent folder is held too, for the swap. What the attempt holds is
// removed on every way out of it.
class Staging {
 public:
  Staging(const fs::path& bundle, const SwapOps& ops)
      : bundle_(bundle), path_(bundle.string() + ".update"), ops_(ops) {}
  ~Staging() { removeHeld(); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Whatever is at the path (an earlier attempt's leftovers), removed by path.
  void clear() const { (void)ops_.removeAll(path_); }

  // Makes the folder with mode 0700 and opens it without following a link;
  // it must be a folder of this user's that no one else may enter. Something
  // already at the path, whatever it is, fails the attempt: it is not ours.
  Result<> create() {
    const fs::path parentPath = bundle_.parent_path();
    parent_.reset(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_) return fail("open " + parentPath.string() + ": " + std::strerror(errno));
    const std::string name = path_.filename().string();
    if (::mkdirat(parent_.get(), name.c_str(), 0700) != 0)
      return fail("mkdir " + path_.string() + ": " + std::strerror(errno));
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

  int fd() const { return held_.get(); }
  int parent() const { return parent_.get(); }
  const fs::path& path() const { return path_; }

 private:
  // Empties the held folder through its descriptor, then removes it from the
  // parent only if the entry there is still this folder.
  void removeHeld() {
    if (!held_) return;
    (void)emptyFolder(held_.get());
    const std::string name = path_.filename().string();
    struct stat st{};
    if (::fstatat(parent_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && Identity{st.st_dev, st.st_ino} == id_)
      ::unlinkat(parent_.get(), name.c_str(), AT_REMOVEDIR);
  }

  fs::path bundle_;
  fs::path path_;
  const SwapOps& ops_;
  UniqueFd parent_;
  UniqueFd held_;
  Identity id_;
};

// Judges the downloaded archive whole, then unpacks it into the staging folder.
Result<> unpack(const Staging& staging, const ArchiveLimits& limits) {
  UniqueFd archive(::openat(staging.fd(), std::string(archiveName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!archive) return fail("распаковка: " + std::string(archiveName) + ": " + std::strerror(errno));
  const zip::Source source = zip::fileSource(archive.get());
  auto plan = judgeArchive(source, limits);
  if (!plan) return std::unexpected(plan.error());
  return unpackArchive(source, *plan, staging.fd(), limits);
}

}  // namespace

UpdateSite currentSite(const AgentProcess& process) {
  return {updateBase(process.switches), bundlePath(process.settings), process.settings.supportFile("previous-app"),
          {}, archiveLimit, process.timings, process.switches, {}, {}};
}

UpdateOutcome doUpdate(const AgentProcess& process) { return doUpdate(currentSite(process)); }

UpdateOutcome doUpdate(const UpdateSite& site) {
  const auto failed = [](std::string text) { return fail(std::move(text)); };
  const auto failedWith = [](const Error& e) { return std::unexpected(e); };

  // 1-2: is there anything newer?
  auto latest = fetchText(site.base + std::string(versionFile), site.timings.updateTextTimeout);
  if (!latest) return failedWith(latest.error());
  const std::string version = *latest;
  if (!newer(version, agentVersion)) {
    // An attempt killed after the swap leaves its staging folder behind with
    // the old bundle in it; the newer agent that now runs finds nothing to do.
    if (!site.bundle.empty()) Staging(site.bundle, site.ops).clear();
    return false;
  }

  // 3-4
  if (site.bundle.empty()) return failed("агент запущен не из приложения — обновлять нечего");
  logLine({"есть новая версия", version, "— обновляю", site.bundle.string()});

  // 5: the published digest is the first word of its file
  auto digestText = fetchText(site.base + std::string(digestFile), site.timings.updateTextTimeout);
  if (!digestText) return failedWith(digestText.error());
  const std::string expected = publishedDigest(*digestText);

  // 6: a clean staging folder, held from here on; whatever an earlier attempt
  // left at its name goes
  Staging staging(site.bundle, site.ops);
  staging.clear();
  if (auto made = staging.create(); !made) return failedWith(made.error());
  const auto step = [&](std::string_view done) {
    if (site.afterStep) site.afterStep(done, staging.path());
  };
  step("created");

  // 7-11: the archive, hashed while it is written
  auto digest = downloadArchive(site.base + std::string(archiveFile), staging.fd(), std::string(archiveName),
                                staging.path() / archiveName, site.timings.updateDownloadTimeout, site.archiveLimit);
  if (!digest) return failedWith(digest.error());
  if (asciiLower(expected) != *digest)
    return failed("контрольная сумма не совпала (" + digest->substr(0, 12) + "…)");
  step("downloaded");

  // 12-13: judged whole, then unpacked by our own reader; the quarantine
  // removal runs in the staging folder on the relative name
  if (auto unpacked = unpack(staging, site.archive); !unpacked) return failedWith(unpacked.error());
  const std::string fresh(bundleName);
  (void)runCapturing({"xattr", "-dr", "com.apple.quarantine", fresh}, Collect::stderrToo,
                     {trialOutputLimit, site.timings.updateCheckTimeout}, staging.fd());
  step("unpacked");

  // Nothing of the new bundle runs before its shape and its signer are known.
  UniqueFd held(::openat(staging.fd(), fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held && errno != ENOENT) return failed("архив не годится: " + fresh + " не папка");
  Identity freshId;
  if (held) {
    struct stat st{};
    if (::fstat(held.get(), &st) != 0) return failed("архив не годится: " + fresh + ": " + std::strerror(errno));
    freshId = {st.st_dev, st.st_ino};
    if (auto sound = checkUnpacked(held.get()); !sound) return failedWith(sound.error());
  }
  step("checked");
  if (auto signedAlike = checkSignature(site.bundle, staging.fd(), fresh, site.timings.updateCheckTimeout); !signedAlike)
    return failedWith(signedAlike.error());
  step("signed");

  // 14: the new agent must run and name the version it was published as, in
  // bounded time and words: it is not trusted yet. It starts in the staging
  // folder and is named relative to it. A shell resolves that name: Apple's
  // posix_spawn resolves a relative program path against the parent's
  // working folder, not the one its file actions set; the path is a
  // positional parameter, never part of the script.
  Completed trial = runCapturing({"/bin/sh", "-c", "exec \"./$0\" version", fresh + "/" + std::string(agentInBundle)},
                                 Collect::stdoutOnly, {trialOutputLimit, site.timings.updateTrialTimeout},
                                 staging.fd());
  const std::string printed = trimSpace(trial.output);
  if (!trial.status || printed != version)
    return failed("новая версия не прошла проверку запуском: " +
                  (trial.status ? std::string("<nil>") : trial.status.error().text) + " " + quoteText(printed));
  step("tried");

  // 15-17: relative to the held staging folder and the bundle's held parent
  const Place freshPlace{staging.fd(), fresh, staging.path() / fresh};
  const Place bundlePlace{staging.parent(), site.bundle.filename().string(), site.bundle};
  if (auto placed = putInPlace(freshPlace, bundlePlace, placeAt(site.previous), freshId, site.ops); !placed)
    return failedWith(placed.error());

  // 18-20
  logLine({"обновлено:", agentVersion, "→", version});
  notify(site.switches, "Tavrix Браузер обновлён до версии " + version);
  return true;
}

}  // namespace tvx
