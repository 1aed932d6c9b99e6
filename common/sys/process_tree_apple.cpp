// The tree of a program on macOS, which has no subreaper: the program leads a
// process group, and its tree is read from libproc each time it is needed:
// this user's processes in that group, and every process below one of them
// or below the program, by parent. The tree is stopped before it is killed,
// so no parent dies and hands its children to launchd while the kill is
// under way.
#if defined(__APPLE__)
#include <libproc.h>
#include <signal.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "common/sys/process_tree.hpp"

namespace tvx {
namespace {

// This user's living processes below pid or in its group, pid left out.
std::vector<pid_t> treeOf(pid_t pid) {
  const uid_t uid = ::geteuid();
  const int bytes = proc_listpids(PROC_UID_ONLY, uid, nullptr, 0);
  if (bytes <= 0) return {};
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
  const int listed = proc_listpids(PROC_UID_ONLY, uid, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (listed <= 0) return {};
  pids.resize(static_cast<std::size_t>(listed) / sizeof(pid_t));

  std::multimap<pid_t, pid_t> children;
  std::set<pid_t> tree;
  for (const pid_t p : pids) {
    if (p <= 0 || p == pid) continue;
    proc_bsdinfo info{};
    if (proc_pidinfo(p, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info || info.pbi_status == SZOMB) continue;
    children.emplace(static_cast<pid_t>(info.pbi_ppid), p);
    if (static_cast<pid_t>(info.pbi_pgid) == pid) tree.insert(p);
  }
  std::vector<pid_t> next(tree.begin(), tree.end());
  next.push_back(pid);
  while (!next.empty()) {
    const pid_t at = next.back();
    next.pop_back();
    const auto [from, to] = children.equal_range(at);
    for (auto it = from; it != to; ++it)
      if (tree.insert(it->second).second) next.push_back(it->second);
  }
  return {tree.begin(), tree.end()};
}

}  // namespace

Result<pid_t> spawnTree(const std::vector<std::string>& argv, const SpawnOptions& options) {
  SpawnOptions own = options;
  if (!own.newSession) own.newProcessGroup = true;
  return spawnProcess(argv, own);
}

bool treeGoneBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (treeOf(pid).empty()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void killTree(pid_t pid, bool reaped) {
  // Stopped first, found again until no new one turns up (a fork under way
  // when a round began), then killed together.
  std::set<pid_t> stopped;
  if (!reaped) ::kill(pid, SIGSTOP);
  for (int round = 0; round < 100; ++round) {
    bool more = false;
    for (const pid_t p : treeOf(pid))
      if (stopped.insert(p).second) {
        ::kill(p, SIGSTOP);
        more = true;
      }
    if (!more) break;
  }
  for (const pid_t p : stopped) ::kill(p, SIGKILL);
  // Unreaped, its id can name no other group.
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

}  // namespace tvx
#endif
