#pragma once
// Owned process trees recorded on disk, so that trees a process leaves
// behind when it is killed outright can be ended by its successor.
//
// On Windows an owned tree is a job object with kill-on-close: the system
// ends every member when the last handle closes, and a killed process's
// handles close with it. Nothing needs recording there, and every call below
// is a no-op (EnableTreeRecord succeeds, ReapRecordedTrees finds nothing).
//
// Linux has no such object: a process group outlives the process that
// started it, so a killed daemon would leave its agents (and their shells,
// servers and browsers) running, holding work directories, locks and API
// quota. Each owned tree is therefore written down, one small file per tree
// in a record directory: the tree's cookie (platform/proc_scan.h) before the
// child is spawned, then also the leader's pid and start time once it runs.
// The file goes when both the command and its OwnedTree are gone (the tree
// has been ended by then). A successor calls ReapRecordedTrees on the same
// directory before it starts anything: every recorded tree whose members
// can still be found (by cookie in their environment, or descending from a
// leader whose pid AND start time match, so a reused pid is never touched)
// is killed, and the record is cleared.
//
// Only one process may use a record directory at a time; the daemon's
// profile directory is held by one daemon.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kelm::platform {

// One recorded tree. leader is 0 (and leader_start 0) while the child is
// being spawned: only the cookie (and the cgroup) is known then.
struct RecordedTree {
  std::string cookie;
  pid_t leader = 0;
  uint64_t leader_start = 0;
  // The tree's own cgroup (platform/tree_cgroup.h) when it was given one:
  // an absolute path whose last component is "kelm-tree-<cookie>".
  std::string cgroup;
};

// The text of one record file: "kelm-owned-tree 1 <cookie> <leader> <start>\n",
// or for a tree with a cgroup "kelm-owned-tree 2 <cookie> <leader> <start>
// <cgroup path>\n" (the path runs to the end of the line).
std::string FormatTreeRecord(const RecordedTree& t);
// Parses that text. Fails on anything else (a truncated or garbled file, a
// cookie that is not 32 lower-case hex characters, a cgroup path that is
// not the cookie's: a record never makes a successor touch another cgroup).
Result<RecordedTree> ParseTreeRecord(std::string_view text);

// From now on every owned tree this process starts (a command prepared with
// PrepareOwnedStart) is recorded in dir, created 0700 when missing. Record
// files are written atomically (temporary file, rename; no flush to disk,
// as they need to outlive this process, not the machine), mode 0600;
// a write that fails is returned by the command's Start, which then does not
// spawn. Process-wide; safe for concurrent use. Errors: MkdirAll's.
Status EnableTreeRecord(const std::string& dir);
// Stops recording (trees already recorded keep their files until released).
void DisableTreeRecord();

// What ReapRecordedTrees did.
struct ReapedTree {
  RecordedTree tree;
  int killed = 0;     // members signalled with SIGKILL
  bool gone = false;  // no member left alive within the wait bound
};
struct ReapReport {
  std::vector<ReapedTree> ended;      // trees with at least one member found
  int cleared = 0;                    // record files removed (all of them)
  std::vector<Error> problems;        // files that could not be read or parsed, removal failures
};

// Ends every tree recorded in dir (see above; a tree whose cgroup still
// exists is ended through it, and the cgroup is removed), waits up to wait_bound on
// clock for its members to be gone, and removes every record file, the
// unreadable ones and leftovers of interrupted writes included (a corrupt
// file is reported in problems, never fatal). A missing dir is an empty
// record. Call it before EnableTreeRecord on the same dir.
ReapReport ReapRecordedTrees(const std::string& dir, Duration wait_bound, Clock& clock = RealClock());

}  // namespace kelm::platform
