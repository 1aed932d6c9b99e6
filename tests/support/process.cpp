/*
 * Passes a child's three standard streams through files in a temporary folder rather than pipes,
 * so the parent can wait for the end first and read both outputs afterwards, without a full pipe
 * stalling either side.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>

#include "common/sys/fd.hpp"
#include "common/sys/spawn.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx::test {

ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                      const std::string& stdinText) {
  TempDir io;
  const auto in = io.path() / "in", out = io.path() / "out", err = io.path() / "err";
  {
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(stdinText.data(), 1, stdinText.size(), f);
    std::fclose(f);
  }
  ProgramRun run;
  {
    const UniqueFd input(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd output(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const UniqueFd error(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SpawnOptions options;
    options.in = ChildStream::from(input.get());
    options.out = ChildStream::from(output.get());
    options.err = ChildStream::from(error.get());
    options.env = env;
    if (auto pid = spawnProcess(argv, options)) {
      // An exit with 3 gives 3 and an end by signal 9 gives -9; when the spawn or the wait fails,
      // status keeps its initial -1.
      if (const auto end = waitForEnd(*pid)) run.status = end->signalled ? -end->number : end->number;
    }
  }
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

}  // namespace tvx::test
