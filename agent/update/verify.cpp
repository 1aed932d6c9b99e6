#include "agent/update/verify.hpp"

#include <sys/stat.h>

#include <system_error>

#include "common/bundle.hpp"
#include "common/sys/spawn.hpp"
#include "common/text/text.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

// codesign's answers are a few lines; more is not codesign talking.
constexpr std::size_t codesignOutputLimit = 16 * 1024;

std::unexpected<Error> unfit(const std::string& why) { return fail("архив не годится: " + why); }

// Whether path, with every link in it resolved, stays inside root (resolved).
bool leadsInside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path rel = resolved.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

Completed codesign(std::vector<std::string> args, std::chrono::milliseconds limit) {
  args.insert(args.begin(), "codesign");
  return runCapturing(args, Collect::stderrToo, {codesignOutputLimit, limit});
}

}  // namespace

Result<> checkUnpacked(const fs::path& bundle) {
  struct stat st{};
  if (::lstat(bundle.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return unfit(bundle.filename().string() + " не папка");

  std::error_code ec;
  const fs::path root = fs::canonical(bundle, ec);
  if (ec) return unfit(bundle.filename().string() + ": " + ec.message());
  for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& entry = it->path();
    const std::string name = entry.lexically_relative(bundle).string();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(entry, ec);
      if (ec) break;
      if (target.is_absolute() || !leadsInside(entry.parent_path() / target, root))
        return unfit(name + " ведёт за пределы приложения");
    } else if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
      return unfit(name + " не файл и не папка");
    }
  }
  if (ec) return unfit(ec.message());

  const fs::path agent = bundle / agentInBundle;
  if (::lstat(agent.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return unfit("Contents/Resources/agent не исполняемый файл");
  return {};
}

std::optional<std::string> designatedRequirement(std::string_view output) {
  constexpr std::string_view marker = "designated => ";
  const auto at = output.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + marker.size());
  rest = rest.substr(0, rest.find('\n'));
  std::string requirement = trimSpace(rest);
  if (requirement.empty() || requirement.starts_with("cdhash")) return std::nullopt;
  return requirement;
}

Result<> checkSignature(const fs::path& running, const fs::path& fresh, std::chrono::milliseconds limit) {
  const Completed shown = codesign({"-d", "-r-", running.string()}, limit);
  std::optional<std::string> requirement;
  if (shown.status) {
    requirement = designatedRequirement(shown.output);
  } else if (shown.output.find("not signed at all") == std::string::npos) {
#if defined(__APPLE__)
    return fail("подпись новой версии не прошла проверку: подпись этой версии не прочитать: " +
                shown.status.error().text + " " + trimSpace(shown.output));
#endif
    // Elsewhere codesign is missing, or a stand-in: no bundle here is signed.
  }
  if (!requirement) return {};  // a development build: nothing to compare with

  const Completed verified = codesign({"--verify", "--deep", "--strict", "-R", "=" + *requirement, fresh.string()}, limit);
  if (verified.status) return {};
  return fail("подпись новой версии не прошла проверку: " + verified.status.error().text + " " +
              trimSpace(verified.output));
}

}  // namespace tvx
