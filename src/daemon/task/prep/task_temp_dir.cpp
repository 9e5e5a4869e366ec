/*
 * Makes and locks the private directory one task run works in: the input checks come first, then
 * creation, mode and lock, and a failure after creation deletes the directory again before the
 * error is returned.
 */
#include "daemon/task/prep/task_temp_dir.h"

#include "base/strings.h"
#include "daemon/execenv/prepare/task_temp.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::task {

std::string taskTempBaseDir() { return platform::TempDir(); }

Result<taskTempDir> ensureTaskTempDir(const std::string& envRoot, const std::string& workspaceID,
                                      const std::string& taskID) {
  return ensureTaskTempDirWith(envRoot, workspaceID, taskID, taskTempBaseDir(), execenv::LockTaskTempDir);
}

Result<taskTempDir> ensureTaskTempDirWith(const std::string& envRoot, const std::string& workspaceID,
                                          const std::string& taskID, const std::string& base,
                                          const taskTempLockFunc& lock) {
  // Whitespace-only values such as "\t" count as empty. Checking before MkdirTemp means a rejected
  // call leaves nothing on disk.
  if (TrimSpace(envRoot).empty()) return Fail(Errorf("env root is empty"));
  if (TrimSpace(workspaceID).empty()) return Fail(Errorf("workspace id is empty"));
  if (TrimSpace(taskID).empty()) return Fail(Errorf("task id is empty"));

  // A new, empty directory "<base>/kelm-task-<random>".
  auto dir = platform::MkdirTemp(base, std::string(execenv::kTaskTempDirPrefix) + "*");
  if (!dir) return Fail(dir.error());
  auto removeAndFail = [&](Error err) -> Result<taskTempDir> {
    (void)platform::RemoveAll(*dir);
    return Fail(std::move(err));
  };

  if (auto st = platform::Chmod(*dir, 0700); !st) return removeAndFail(st.error());

  auto held = lock(*dir);
  if (!held) return removeAndFail(held.error());
  // The held lock moves into the result, so nothing here releases it.
  return taskTempDir{*dir, std::move(*held)};
}

}  // namespace kelm::daemon::task
