#include "agent/update/install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "agent/desktop.hpp"
#include "agent/log.hpp"
#include "agent/process.hpp"
#include "common/bundle.hpp"
#include "common/sys/spawn.hpp"
#include "common/text/text.hpp"
#include "agent/update/check.hpp"
#include "agent/update/download.hpp"
#include "agent/update/verify.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

// A version is a short line; an agent that prints more is not one we publish.
constexpr std::size_t trialOutputLimit = 4096;

// The folder beside the bundle where the new one is unpacked. It is made
// afresh by this attempt, never taken over from whoever made the path before,
// and removed on every way out of the attempt that made it.
class Staging {
 public:
  Staging(const fs::path& bundle, const SwapOps& ops) : path_(bundle.string() + ".update"), ops_(ops) {}
  ~Staging() { clear(); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  void clear() const { (void)ops_.removeAll(path_); }

  // Makes the folder with mode 0700 (before the umask). Something already at
  // the path, whatever it is, fails the attempt: it is not ours.
  Result<> create() {
    if (::mkdir(path_.c_str(), 0700) != 0) return fail("mkdir " + path_.string() + ": " + std::strerror(errno));
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0) return fail("stat " + path_.string() + ": " + std::strerror(errno));
    made_ = {st.st_dev, st.st_ino};
    return {};
  }

  // Still the folder create() made, not one swapped in at its path since.
  Result<> stillOurs() const {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || std::pair{st.st_dev, st.st_ino} != made_)
      return fail("папка " + path_.string() + " подменена во время обновления");
    return {};
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  const SwapOps& ops_;
  std::pair<dev_t, ino_t> made_{};
};

}  // namespace

UpdateSite currentSite(const AgentProcess& process) {
  return {updateBase(process.switches), bundlePath(process.settings), process.settings.supportFile("previous-app"),
          {}, archiveLimit, process.timings, process.switches};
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

  // 6: a clean staging folder; whatever an earlier attempt left there goes
  Staging staging(site.bundle, site.ops);
  staging.clear();
  if (auto made = staging.create(); !made) return failedWith(made.error());

  // 7-11: the archive, hashed while it is written
  const fs::path archive = staging.path() / "app.zip";
  auto digest = downloadArchive(site.base + std::string(archiveFile), archive,
                                site.timings.updateDownloadTimeout, site.archiveLimit);
  if (!digest) return failedWith(digest.error());
  if (asciiLower(expected) != *digest)
    return failed("контрольная сумма не совпала (" + digest->substr(0, 12) + "…)");

  // 12-13
  Completed unpacked = runCapturing({"ditto", "-x", "-k", archive.string(), staging.path().string()},
                                    Collect::stderrToo);
  if (!unpacked.status) return failed("распаковка: " + unpacked.status.error().text + " " + unpacked.output);
  const fs::path fresh = staging.path() / bundleName;
  (void)runWaiting({"xattr", "-dr", "com.apple.quarantine", fresh.string()});

  // Nothing of the new bundle runs before its shape and its signer are known.
  if (auto ours = staging.stillOurs(); !ours) return failedWith(ours.error());
  if (auto sound = checkUnpacked(fresh); !sound) return failedWith(sound.error());
  if (auto signedAlike = checkSignature(site.bundle, fresh, site.timings.updateCheckTimeout); !signedAlike) return failedWith(signedAlike.error());

  // 14: the new agent must run and name the version it was published as, in
  // bounded time and words: it is not trusted yet.
  Completed trial = runCapturing({(fresh / agentInBundle).string(), "version"}, Collect::stdoutOnly,
                                 {trialOutputLimit, site.timings.updateTrialTimeout});
  const std::string printed = trimSpace(trial.output);
  if (!trial.status || printed != version)
    return failed("новая версия не прошла проверку запуском: " +
                  (trial.status ? std::string("<nil>") : trial.status.error().text) + " " + quoteText(printed));

  // 15-17
  if (auto ours = staging.stillOurs(); !ours) return failedWith(ours.error());
  if (auto placed = putInPlace(fresh, site.bundle, site.previous, site.ops); !placed)
    return failedWith(placed.error());

  // 18-20
  logLine({"обновлено:", agentVersion, "→", version});
  notify(site.switches, "Tavrix Браузер обновлён до версии " + version);
  return true;
}

}  // namespace tvx
