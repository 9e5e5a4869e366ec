#pragma once
// Task temporary directories: "kelm-task-<unique>" directly in the system
// temporary directory, one per task run, given to the agent program as its
// temporary directory. The run holds ".task_lock" in it locked (byte 0,
// lock_file.h) for its whole life, which lets garbage collection tell a
// directory in use from one a crash abandoned while other tasks keep running.
//
// Entries of such a directory: ".task_lock" (the published lock file),
// ".task_lock.claiming" (the lock file while a claim is under way, renamed
// to ".task_lock" once locked, so ".task_lock" never exists unlocked during a
// successful claim), and content (anything else). A directory without
// ".task_lock" predates locking ("pre-lock") and is kept unless a legacy age
// limit is configured.
//
// Nothing here follows a link planted in a directory: entries are removed as
// what they are (a link as a link), and lock files are never opened through
// a link. All calls are safe for concurrent use; the lock is the only
// coordination between a running task (possibly in another process) and the
// collector.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/records/lock_file.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kTaskTempDirPrefix = "kelm-task-";
inline constexpr std::string_view kTaskTempClaimingFile = ".task_lock.claiming";

// Locks a fresh task temporary directory for its run: opens (creating)
// ".task_lock.claiming", locks it without waiting, then renames it to
// ".task_lock" while holding the lock. Returns the locked file, owned by the
// caller until ReleaseTaskTempLock (its Path() keeps naming the claiming
// file; it is for messages only). Errors:
// "open task temp dir lock for <dir>: …", "lock task temp dir <dir>: …",
// "task temp dir <dir> is already locked",
// "publish task temp dir lock for <dir>: …".
// Every failure leaves no claiming file behind and no lock held.
Result<LockFile> LockTaskTempDir(const std::string& dir);

// Ends a run's hold of its directory (unlock, close); nothing for a closed
// file.
inline void ReleaseTaskTempLock(LockFile& file) { releaseLockFile(file); }

// Removes a directory whose lock was released: every entry but ".task_lock"
// (each with all below it), then ".task_lock", then the directory. A missing
// directory is success. The first failure is returned unchanged and stops
// the removal with ".task_lock" still there; when only the directory itself
// cannot be removed, ".task_lock" is made again (unlocked). Either way the
// next collection finds a stale directory and retries, never a pre-lock one.
Status RemoveTaskTempDir(const std::string& dir);

// The removal steps of RemoveTaskTempDir, replaceable for tests: removeAll
// takes an entry with everything below it, remove one entry or an empty
// directory. Empty members use the link-safe platform calls.
struct taskTempRemoveOps {
  std::function<Status(const std::string&)> removeAll;
  std::function<Status(const std::string&)> remove;
};
Status removeTaskTempDirWith(const std::string& dir, const taskTempRemoveOps& ops);

// What one collection pass reclaimed: directories removed and the total size
// of the files they held.
struct PruneTaskTempDirsResult {
  int removed = 0;
  std::int64_t bytes = 0;
};

// One garbage-collection pass over base (the system temporary directory).
// Only directories (never links) directly in base whose names begin with
// "kelm-task-" are looked at:
//  - in use or undecidable (class 0): kept;
//  - stale (class 1): removed, whatever its age;
//  - pre-lock (class 2): with legacyTTL <= 0 kept and counted in one info
//    record "gc: pre-lock task temp dirs left in place" {base, count, hint};
//    otherwise removed only when it has content, its newest modification
//    time (dirStat) is more than legacyTTL before now, and it is still
//    pre-lock when looked at again.
// A removal failure is the debug record "execenv: prune task temp dir
// failed" {dir, error} and the pass goes on; an unreadable base is nothing
// removed. Never fails. logger may be null.
PruneTaskTempDirsResult PruneTaskTempDirs(const std::string& base, Duration legacyTTL, TimePoint now,
                                          const Logger* logger);

// True when dir can be listed and holds an entry other than the two lock
// files.
bool taskTempDirHoldsContent(const std::string& dir);

// 0: in use or undecidable (leave it), 1: stale (".task_lock" exists and
// could be locked; the lock is released at once), 2: pre-lock (no
// ".task_lock"). A ".task_lock" that cannot be examined is the debug record
// "execenv: task temp dir lock unreadable; leaving it alone" {dir, error}.
// logger may be null.
int classifyTaskTempDir(const std::string& dir, const Logger* logger);

}  // namespace kelm::daemon::execenv
