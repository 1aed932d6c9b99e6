#include "app/platform/relauncher.hpp"

namespace tvx::app {

Result<pid_t> startRelauncher(pid_t process, const std::vector<std::string>& command, SpawnOptions options) {
  // kill -0 succeeds for as long as the id names a process, a zombie not yet
  // reaped included.
  static constexpr const char* script =
      "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; shift; exec \"$@\"";
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", std::to_string(process)};
  argv.insert(argv.end(), command.begin(), command.end());
  options.searchPath = false;
  return spawnProcess(argv, options);
}

}  // namespace tvx::app
