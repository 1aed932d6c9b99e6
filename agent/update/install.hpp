// One update attempt: the newest version from the update server, downloaded,
// verified, unpacked beside the installed bundle, test-run and swapped in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "agent/settings.hpp"
#include "agent/timings.hpp"
#include "agent/update/download.hpp"
#include "agent/update/swap.hpp"
#include "agent/update/tools.hpp"
#include "agent/update/unpack.hpp"
#include "agent/update/outcome.hpp"

namespace tvx {

struct AgentProcess;

// Where an attempt reads and writes.
struct UpdateSite {
  std::string base;                 // update server base URL
  std::filesystem::path bundle;     // the installed bundle; empty when not run from one
  std::filesystem::path previous;   // where the replaced bundle is kept
  SwapOps ops;
  std::uint64_t archiveLimit = tvx::archiveLimit;  // largest archive downloaded
  Timings timings;    // the time limits of its requests and runs
  Switches switches;  // whether the notification of an installed update is shown
  ArchiveLimits archive;  // entries, bytes and time of the unpacking
  // Called between the steps of an attempt with the step just done
  // ("created", "downloaded", "unpacked", "checked", "signed", "tried"), with
  // the staging folder's path; tests act there as someone beside the bundle
  // would.
  std::function<void(std::string_view step, const std::filesystem::path& staging)> afterStep;
  UpdateTools tools;  // codesign, xattr and the trial's shell (mv: ops.move)
};

// This agent's site: updateBase(), bundlePath(), "previous-app" in the support
// folder, the process's timings, switches and tools (its mv in ops.move).
UpdateSite currentSite(const AgentProcess& process);

// The attempt for this agent, and for a given site: false when the server has
// nothing newer, an error when the attempt failed and the installed bundle is
// as it was, true when the new bundle is installed.
// The staging folder beside the bundle is gone whichever way it ends. Blocks for
// the whole attempt (network, unpacking, test run).
UpdateOutcome doUpdate(const AgentProcess& process);
UpdateOutcome doUpdate(const UpdateSite& site);

}  // namespace tvx
