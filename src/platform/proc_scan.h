#pragma once
// The process table as Linux shows it under /proc, and the rule that decides
// which processes belong to an owned tree. A process group alone does not
// hold a tree: a descendant that calls setsid or setpgid, or double-forks,
// leaves it. Membership is therefore worked out from several marks at once
// (see treeMembers), the way CI runners find the strays of a build.
//
// Only the owned-tree code, the liveness checks of process.h (a zombie has
// ended) and their tests and benchmark use this header.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelm::platform {

// One process as /proc/<pid>/stat describes it.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = 0;           // 'R', 'S', 'Z' …; 'Z' and 'X' are no longer alive
  uint64_t start_time = 0;  // clock ticks after boot; with pid, names the process
  uid_t uid = 0;            // owner of /proc/<pid>: the effective user id

  bool alive() const { return state != 'Z' && state != 'X'; }
};

// Parses the text of /proc/<pid>/stat. Fails on a malformed line.
Result<ProcInfo> ParseProcStat(std::string_view text);
// One process; fails with an ErrnoError ESRCH when it is gone.
Result<ProcInfo> ReadProcInfo(pid_t pid);
// Every process of the system in one pass over /proc. Processes that end
// during the pass are left out. Fails only when /proc cannot be listed.
Result<std::vector<ProcInfo>> ScanProcesses();

// Sends sig to pid only while it is the process that started at start (a
// pid reused by another process is left alone); true when it was sent.
bool SignalIfSame(pid_t pid, uint64_t start, int sig);

// The variable that carries owned-tree cookies. Its name is kept by the
// child-environment filter (it does not begin with "KELM_"), so nested kelm
// processes pass it on; its value lists the cookies of every tree a process
// was started in, separated by ':'.
inline constexpr std::string_view kTreeCookieVar = "KELMTREE_COOKIES";

// Whether the NUL-separated environment block holds cookie in the variable
// above.
bool EnvironHasCookie(std::string_view environ_block, std::string_view cookie);
// Reads /proc/<pid>/environ (at most 1 MiB: a cookie further on is not
// seen) and checks it. False when it cannot be read (another user, gone).
// An environment that reads empty is read again for as long as the same
// process (same start time) is alive and between two address spaces (in the
// middle of an exec, however long that takes; given up on after about ten
// seconds, when only a process stuck in the kernel can be there); a complete
// image with an empty environment is false at once. Blocks the caller
// meanwhile; safe for concurrent use.
bool ProcessHasCookie(pid_t pid, std::string_view cookie);

// env with cookie added to kTreeCookieVar: an existing entry keeps its place
// and earlier cookies, otherwise the entry is appended.
std::vector<std::string> AddTreeCookie(std::vector<std::string> env, std::string_view cookie);

// What a tree knows between scans.
struct TreeMarks {
  pid_t leader = 0;
  uint64_t leader_start = 0;
  std::string cookie;
  std::map<pid_t, uint64_t> known;  // members seen before, by start time
};

// The members of a tree in snapshot procs (indices into procs), zombies
// included. A process is a member when it is not older than the leader and
// not this process (self), and
//   - it is a known member (same pid and start time), or
//   - it belongs to user uid and has_cookie says its environment carries the
//     tree's cookie (orphans adopted by this process included), or
//   - its parent is a member (descendants by parent links), or
//   - its process group or session is led by a live member (a group or
//     session id stays unique while its leader lives).
// has_cookie is asked only for processes no other rule admits.
std::vector<size_t> treeMembers(const std::vector<ProcInfo>& procs, const TreeMarks& marks, pid_t self, uid_t uid,
                                const std::function<bool(pid_t)>& has_cookie);

}  // namespace kelm::platform
