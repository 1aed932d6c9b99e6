// The common frame of the menu-bar application's tests: a throw-away home
// folder, the recording platform and one App on top of them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "app/core/app.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/fake_platform.hpp"

namespace tvx::app::test {

class AppTest : public ::testing::Test {
 protected:
  explicit AppTest(Processes processes = Processes::fake,
                   std::filesystem::path agent = "/Applications/Tavrix Browser.app/Contents/Resources/agent")
      : platform(processes), paths(appPaths(home.path() / "home", std::move(agent))) {
    std::filesystem::create_directories(paths.home);
  }

  // The App as the program start makes it; launched: applicationDidFinishLaunching done.
  App& start(bool launched = true) {
    app = std::make_shared<App>(platform, paths, timings);
    if (launched) app->applicationDidFinishLaunching();
    return *app;
  }

  static void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  void writeDevice() const {
    write(paths.cfgURL, "{\n  \"token\": \"t\",\n  \"relay\": \"ws://127.0.0.1:1\",\n  \"name\": \"Mac\"\n}");
  }
  void writeStatus(const std::string& json) const { write(paths.statusURL, json); }
  // The pipe on the agent's standard input (fake processes).
  FakePipe& agentInput(std::size_t launch) const {
    return *std::dynamic_pointer_cast<FakePipe>(platform.processes.at(launch)->spec.standardInput);
  }

  tvx::test::TempDir home;
  mutable FakePlatform platform;
  AppPaths paths;
  AppTimings timings;
  std::shared_ptr<App> app;
};

}  // namespace tvx::app::test
