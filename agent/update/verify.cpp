#include "agent/update/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "common/bundle.hpp"
#include "common/sys/fd.hpp"
#include "common/sys/spawn.hpp"
#include "common/text/text.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

// codesign's answers are a few lines; more is not codesign talking.
constexpr std::size_t codesignOutputLimit = 16 * 1024;

std::unexpected<Error> unfit(const std::string& why) { return fail("архив не годится: " + why); }

Completed codesign(std::vector<std::string> args, std::chrono::milliseconds limit, int folder = -1) {
  args.insert(args.begin(), "codesign");
  return runCapturing(args, Collect::stderrToo, {codesignOutputLimit, limit}, folder);
}

}  // namespace

Result<> checkUnpacked(int bundle) {
  const auto notProgram = [] { return unfit(std::string(agentInBundle) + " не исполняемый файл"); };
  const fs::path agent(agentInBundle);
  UniqueFd folder(::fcntl(bundle, F_DUPFD_CLOEXEC, 0));
  if (!folder) return notProgram();
  for (const auto& part : agent.parent_path()) {
    UniqueFd next(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return notProgram();
    folder = std::move(next);
  }
  struct stat st{};
  if (::fstatat(folder.get(), agent.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IXUSR) == 0)
    return notProgram();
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

Result<> checkSignature(const fs::path& running, int staging, const std::string& fresh,
                        std::chrono::milliseconds limit) {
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

  const Completed verified =
      codesign({"--verify", "--deep", "--strict", "-R", "=" + *requirement, fresh}, limit, staging);
  if (verified.status) return {};
  return fail("подпись новой версии не прошла проверку: " + verified.status.error().text + " " +
              trimSpace(verified.output));
}

}  // namespace tvx
