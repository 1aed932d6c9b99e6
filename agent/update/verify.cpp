#include "agent/update/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

Completed codesign(const std::string& program, std::vector<std::string> args, Collect collect,
                   std::chrono::milliseconds limit, int folder = -1) {
  args.insert(args.begin(), program);
  return runCapturing(args, collect, {codesignOutputLimit, limit}, folder);
}

constexpr std::string_view unsignedAnswer = ": code object is not signed at all";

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

std::optional<std::string> designatedRequirement(std::string_view requirements) {
  constexpr std::string_view marker = "designated => ";
  for (std::size_t start = 0; start < requirements.size();) {
    const std::size_t end = std::min(requirements.find('\n', start), requirements.size());
    const std::string_view line = requirements.substr(start, end - start);
    if (line.starts_with(marker)) {
      std::string requirement = trimSpace(line.substr(marker.size()));
      if (requirement.empty() || requirement.starts_with("cdhash")) return std::nullopt;
      return requirement;
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool notSigned(const fs::path& path, const Result<>& status, std::string_view errors) {
  if (status || status.error().code != 1) return false;
  if (errors.ends_with('\n')) errors.remove_suffix(1);
  return errors == path.string() + std::string(unsignedAnswer);
}

Result<> checkSignature(const fs::path& running, int staging, const std::string& fresh, const std::string& program,
                        std::chrono::milliseconds limit) {
  const Completed shown = codesign(program, {"-d", "-r-", running.string()}, Collect::apart, limit);
  std::optional<std::string> requirement;
  if (shown.status) {
    requirement = designatedRequirement(shown.output);
  } else if (!notSigned(running, shown.status, shown.errors)) {
#if defined(__APPLE__)
    return fail("подпись новой версии не прошла проверку: подпись этой версии не прочитать: " +
                shown.status.error().text + " " + trimSpace(shown.errors));
#endif
    // Elsewhere codesign is missing, or a stand-in: no bundle here is signed.
  }
  if (!requirement) return {};  // a development build: nothing to compare with

  const Completed verified = codesign(program, {"--verify", "--deep", "--strict", "-R", "=" + *requirement, fresh},
                                      Collect::stderrToo, limit, staging);
  if (verified.status) return {};
  return fail("подпись новой версии не прошла проверку: " + verified.status.error().text + " " +
              trimSpace(verified.output));
}

}  // namespace tvx
