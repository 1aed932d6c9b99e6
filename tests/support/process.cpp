#include "tests/support/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/sandbox.hpp"

extern char** environ;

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
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& [k, v] : env) changed |= (k == name);
    if (!changed) envs.push_back(entry);
  }
  for (const auto& [k, v] : env)
    if (v) envs.push_back(k + "=" + *v);

  std::vector<char*> cargs, cenv;
  std::vector<std::string> args = argv;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ProgramRun run;
  if (posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, cargs.data(), cenv.data()) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

}  // namespace tvx::test
