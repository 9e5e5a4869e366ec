#pragma once
// The private temporary directory of one task run: "kelm-task-<random>" in
// the system temporary directory, mode 0700, locked for the run with
// execenv::LockTaskTempDir so the garbage collector leaves it alone while
// the run lives. The agent program gets it as TMPDIR, TMP and TEMP.

#include <functional>
#include <string>

#include "base/error.h"
#include "daemon/execenv/records/lock_file.h"

namespace kelm::daemon::task {

// The system temporary directory (TMPDIR on POSIX, the user's temporary
// directory on Windows); "/tmp" when the system names none.
std::string taskTempBaseDir();

struct taskTempDir {
  std::string path;           // the new directory
  execenv::LockFile lockFile;  // its held ".task_lock"; the caller releases it
};

// Creates and locks a new task temporary directory in taskTempBaseDir(). envRoot, workspaceID and taskID are only checked for
// presence, in that order ("env root is empty", "workspace id is empty",
// "task id is empty"); none of them becomes part of the path. When setting
// the mode or locking fails, the directory is removed (a walk that never
// follows links) and the error returned; the caller wraps it as "prepare
// task temp dir: …". Safe for concurrent use.
Result<taskTempDir> ensureTaskTempDir(const std::string& envRoot, const std::string& workspaceID,
                                      const std::string& taskID);

// ensureTaskTempDir with the directory made in base and locked by lock
// (tests replace both).
using taskTempLockFunc = std::function<Result<execenv::LockFile>(const std::string&)>;
Result<taskTempDir> ensureTaskTempDirWith(const std::string& envRoot, const std::string& workspaceID,
                                          const std::string& taskID, const std::string& base,
                                          const taskTempLockFunc& lock);

}  // namespace kelm::daemon::task
