// The application's program start: broken pipes made harmless, one instance per
// bundle identifier, an accessory application running one App.
#pragma once

#include "app/core/constants.hpp"
#include "app/platform/platform.hpp"

namespace tvx::app {

// Writes into a pipe whose reader died fail with an error instead of ending the process.
void ignoreBrokenPipe();

// Runs the application until it terminates and returns the exit status; returns 0
// at once, before any user interface exists, when another instance is running.
int runApplication(Platform& platform, const AppPaths& paths, AppTimings timings = {});

}  // namespace tvx::app
