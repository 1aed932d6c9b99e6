#include "app/core/program.hpp"

#include <unistd.h>

#include <csignal>

#include "app/core/app.hpp"

namespace tvx::app {

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

int runApplication(Platform& platform, const AppPaths& paths, AppTimings timings) {
  ignoreBrokenPipe();
  const pid_t me = ::getpid();
  for (pid_t pid : platform.runningApplications(bundleID)) {
    if (pid != me) return 0;  // the running instance is left as it is, not even activated
  }
  platform.setAccessoryActivationPolicy();
  const auto delegate = std::make_shared<App>(platform, paths, timings);
  return platform.run(*delegate);
}

}  // namespace tvx::app
