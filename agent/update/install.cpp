#include "agent/update/install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "agent/desktop.hpp"
#include "agent/log.hpp"
#include "agent/settings.hpp"
#include "agent/sys/spawn.hpp"
#include "agent/text.hpp"
#include "agent/update/check.hpp"
#include "agent/update/download.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

// The folder beside the bundle where the new one is unpacked. It is removed on
// every way out of the attempt that made it.
class Staging {
 public:
  explicit Staging(const fs::path& bundle) : path_(bundle.string() + ".update") {}
  ~Staging() { clear(); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  void clear() const {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  // Makes the folder and its missing parents with mode 0700 (before the umask).
  Result<> create() const {
    fs::path made;
    for (const auto& part : path_) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
      return fail("mkdir " + made.string() + ": " + std::strerror(errno));
    }
    if (!fs::is_directory(path_)) return fail("mkdir " + path_.string() + ": " + std::strerror(ENOTDIR));
    return {};
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string firstWord(std::string_view text) {
  const std::string trimmed = trimSpace(text);
  const auto end = trimmed.find_first_of(" \t\n\v\f\r");
  return trimmed.substr(0, end);
}

// Decodes one UTF-8 character at the start of s: its code point and length, or
// length 0 when the bytes are not valid UTF-8.
std::pair<char32_t, std::size_t> decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (c >= 0xF5) n = 0;
  if (n == 0 || s.size() < n) return {0, 0};
  char32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

bool printable(char32_t cp) {
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls, no-break space
  if (cp == 0xAD || cp == 0xFEFF) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F))
    return false;
  return true;
}

std::string hexEscape(const char* prefix, unsigned value, int width) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
  return out;
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += hexEscape("\\x", c, 2);
          else
            out += static_cast<char>(c);
      }
      text.remove_prefix(1);
      continue;
    }
    const auto [cp, n] = decode(text);
    if (n == 0) {
      out += hexEscape("\\x", c, 2);
      text.remove_prefix(1);
    } else {
      if (printable(cp))
        out.append(text.substr(0, n));
      else if (cp <= 0xFFFF)
        out += hexEscape("\\u", static_cast<unsigned>(cp), 4);
      else
        out += hexEscape("\\U", static_cast<unsigned>(cp), 8);
      text.remove_prefix(n);
    }
  }
  return out + "\"";
}

UpdateSite currentSite() { return {updateBase(), bundlePath(), supportFile("previous-app"), {}}; }

UpdateOutcome doUpdate() { return doUpdate(currentSite()); }

UpdateOutcome doUpdate(const UpdateSite& site) {
  const auto failed = [](std::string text) { return UpdateOutcome{false, Error{std::move(text)}}; };
  const auto failedWith = [](const Error& e) { return UpdateOutcome{false, e}; };

  // 1-2: is there anything newer?
  auto latest = fetchText(site.base + std::string(versionFile));
  if (!latest) return failedWith(latest.error());
  const std::string version = *latest;
  if (!newer(version, agentVersion)) {
    // An attempt killed after the swap leaves its staging folder behind with
    // the old bundle in it; the newer agent that now runs finds nothing to do.
    if (!site.bundle.empty()) Staging(site.bundle).clear();
    return {};
  }

  // 3-4
  if (site.bundle.empty()) return failed("агент запущен не из приложения — обновлять нечего");
  logLine({"есть новая версия", version, "— обновляю", site.bundle.string()});

  // 5: the published digest is the first word of its file
  auto digestText = fetchText(site.base + std::string(digestFile));
  if (!digestText) return failedWith(digestText.error());
  const std::string expected = firstWord(*digestText);

  // 6: a clean staging folder; whatever an earlier attempt left there goes
  Staging staging(site.bundle);
  staging.clear();
  if (auto made = staging.create(); !made) return failedWith(made.error());

  // 7-11: the archive, hashed while it is written
  const fs::path archive = staging.path() / "app.zip";
  auto digest = downloadArchive(site.base + std::string(archiveFile), archive);
  if (!digest) return failedWith(digest.error());
  if (asciiLower(expected) != *digest)
    return failed("контрольная сумма не совпала (" + digest->substr(0, 12) + "…)");

  // 12-13
  Completed unpacked = runCapturing({"ditto", "-x", "-k", archive.string(), staging.path().string()},
                                    Collect::stderrToo);
  if (!unpacked.status) return failed("распаковка: " + unpacked.status.error().text + " " + unpacked.output);
  const fs::path fresh = staging.path() / bundleName;
  (void)runWaiting({"xattr", "-dr", "com.apple.quarantine", fresh.string()});

  // 14: the new agent must run and name the version it was published as
  Completed trial = runCapturing({(fresh / "Contents/Resources/agent").string(), "version"});
  const std::string printed = trimSpace(trial.output);
  if (!trial.status || printed != version)
    return failed("новая версия не прошла проверку запуском: " +
                  (trial.status ? std::string("<nil>") : trial.status.error().text) + " " + quoteText(printed));

  // 15-17
  if (auto placed = putInPlace(fresh, site.bundle, site.previous, site.ops); !placed)
    return failedWith(placed.error());

  // 18-20
  logLine({"обновлено:", agentVersion, "→", version});
  notify("Tavrix Браузер обновлён до версии " + version);
  return {true, std::nullopt};
}

}  // namespace tvx
