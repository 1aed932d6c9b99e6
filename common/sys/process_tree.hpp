// A program run together with every process it starts: its tree, sessions and
// groups of their own included, ended with it. For programs that are not
// trusted to leave nothing behind (the new agent's trial run). Used by the
// capturing run of common/sys/spawn; any thread.
//
// Linux: the program runs under a keeper of its own, a child subreaper
// (PR_SET_CHILD_SUBREAPER) that adopts every orphan of the tree; the keeper
// ends only after the whole tree has, with the program's own status, so its
// end is the tree's.
// macOS has no subreaper: the program leads a process group, and its tree is
// what is in that group and whatever a process of the group or the program
// started (by parent, libproc). A process that left the group and whose
// parent has ended by then is beyond reach.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/sys/spawn.hpp"

namespace tvx {

// Starts argv[0] (an absolute path or a name found on PATH, as options say)
// with its tree kept together. The returned pid is the one to wait for and
// to hand to killTree: the keeper on Linux, the program elsewhere. Error:
// "<argv[0]>: <reason>", as spawnProcess.
Result<pid_t> spawnTree(const std::vector<std::string>& argv, const SpawnOptions& options);

// After pid has been reaped: whether the rest of its tree ends by deadline
// (polled). Linux: at once, the keeper outlived its tree.
bool treeGoneBy(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Kills the whole tree of pid and pid itself unless it has been reaped
// already (reaped: only the rest of its tree). The caller reaps pid.
void killTree(pid_t pid, bool reaped);

// The argument or environment vector a system call takes: pointers into v's
// strings (which must outlive it), ended by a null pointer.
inline std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace tvx
