#pragma once
// The execution environment's file locks: an exclusive lock of byte 0 of a
// lock file, asked for without waiting. The file is opened or created without
// truncation and never deleted. Environment roots (".task_lock"), task
// temporary directories and the git-root lock ("kelm-worktree.lock") all use
// these, so one task's hold excludes every other execution: other workers of
// this daemon (a second handle in one process conflicts), the preparation
// helper process, and other daemons sharing the workspaces root.
//
// The platform layer does the work (platform/file_lock.h); these are the
// names the rest of the package uses.

#include <string>

#include "base/error.h"
#include "platform/file_lock.h"

namespace kelm::daemon::execenv {

using platform::LockFile;

// Opens or creates path for reading and writing; never truncates. The system
// error on failure; a link at path is refused.
inline Result<LockFile> openLockFile(const std::string& path) { return platform::OpenLockFile(path); }

// true: locked. false without error: another holder has it. An error for a
// closed file or any other failure.
inline Result<bool> lockFileExclusiveNonBlocking(LockFile& file) {
  return platform::LockFileExclusiveNonBlocking(file);
}

// Releases the byte; the system error, if any.
inline Status unlockFile(LockFile& file) { return platform::UnlockFile(file); }

// Unlocks (errors ignored) and closes; nothing for a closed file.
inline void releaseLockFile(LockFile& file) { platform::ReleaseLockFile(file); }

}  // namespace kelm::daemon::execenv
