// Tavrix Browser on macOS: the constants from the user's home folder and the
// application's own bundle, then the program start of app/core.
#import <Foundation/Foundation.h>

#include "app/core/program.hpp"
#include "app/macos/macos_platform.h"

int main() {
  @autoreleasepool {
    const std::filesystem::path home = NSHomeDirectory().UTF8String;
    const std::filesystem::path bundle = [NSBundle mainBundle].bundlePath.UTF8String;
    const tvx::app::AppPaths paths = tvx::app::appPaths(home, tvx::app::bundledAgent(bundle));
    auto platform = tvx::app::macos::makePlatform();
    return tvx::app::runApplication(*platform, paths);
  }
}
