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
#include "agent/update/staging.hpp"
#include "agent/update/unpack.hpp"
#include "agent/update/verify.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

// A version is a short line; an agent that prints more is not one we publish.
constexpr std::size_t trialOutputLimit = 4096;

constexpr std::string_view archiveName = "app.zip";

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
  UpdateSite site{updateBase(process.switches), bundlePath(process.settings),
                  process.settings.supportFile("previous-app"), {}, archiveLimit, process.timings, process.switches,
                  {}, {}, process.updateTools};
  site.ops.move = [mv = process.updateTools.mv](const Place& from, const Place& to) { return move(from, to, mv); };
  return site;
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

  // 6: a clean staging folder, held from here on; whatever earlier attempts
  // left beside the bundle goes, and what cannot go is only logged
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
  (void)runCapturing({site.tools.xattr, "-dr", "com.apple.quarantine", fresh}, Collect::stderrToo,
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
  if (auto signedAlike =
          checkSignature(site.bundle, staging.fd(), fresh, site.tools.codesign, site.timings.updateCheckTimeout);
      !signedAlike)
    return failedWith(signedAlike.error());
  step("signed");

  // 14: the new agent must run and name the version it was published as, in
  // bounded time and words: it is not trusted yet. It starts in the staging
  // folder and is named relative to it. A shell resolves that name: Apple's
  // posix_spawn resolves a relative program path against the parent's
  // working folder, not the one its file actions set; the path is a
  // positional parameter, never part of the script. Whatever it starts,
  // in sessions of their own too, ends with the run or at its limit.
  Completed trial =
      runCapturing({site.tools.shell, "-c", "exec \"./$0\" version", fresh + "/" + std::string(agentInBundle)},
                   Collect::stdoutOnly, {trialOutputLimit, site.timings.updateTrialTimeout, true}, staging.fd());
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
