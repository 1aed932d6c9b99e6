// Tavrix Browser on systems without AppKit: the menu-bar application in a terminal.
//   tavrix_app [--agent PATH] [--no-notifications]
// The agent is Contents/Resources/agent of the bundle around this executable
// (Contents/MacOS/...), unless --agent names another one, such as a build tree's.
// --no-notifications plays a Mac that shows none of the application's
// notifications (the user refused them).
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/core/program.hpp"
#include "app/tty/tty_platform.hpp"

namespace {

namespace fs = std::filesystem;

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

fs::path bundledAgentBesideExecutable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return tvx::app::bundledAgent(exe.parent_path().parent_path().parent_path());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path agent;
  bool notifications = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--agent") == 0 && i + 1 < argc) {
      std::error_code ec;
      agent = fs::absolute(argv[++i], ec);
    } else if (std::strcmp(argv[i], "--no-notifications") == 0) {
      notifications = false;
    } else {
      std::cerr << "использование: " << argv[0] << " [--agent ПУТЬ] [--no-notifications]\n";
      return 2;
    }
  }
  if (agent.empty()) agent = bundledAgentBesideExecutable();

  const fs::path home = homeFolder();
  // Constants first, before anything else of the application exists.
  const tvx::app::AppPaths paths = tvx::app::appPaths(home, agent);
  tvx::app::tty::TtyPlatform platform(home, std::cout, STDIN_FILENO, notifications);
  return tvx::app::runApplication(platform, paths);
}
