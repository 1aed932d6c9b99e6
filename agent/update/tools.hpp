// The system tools an update runs, each by an absolute path fixed here and
// never looked up on PATH: an attempt works beside a folder that an archive
// has just filled, and an empty or relative element of PATH would find the
// archive's own. The process object holds one set, which the agent's main
// leaves as it is; only a test (with a process object of its own, or the test
// program tests/support/fast_agent) points them at stand-ins. No variable of
// the environment reaches them.
#pragma once

#include <string>

namespace tvx {

struct UpdateTools {
  std::string codesign = "/usr/bin/codesign";  // the new bundle's signature
  std::string xattr = "/usr/bin/xattr";        // the quarantine flag
  std::string mv = "/bin/mv";                  // the old bundle to another volume
  std::string shell = "/bin/sh";               // the trial run
};

}  // namespace tvx
