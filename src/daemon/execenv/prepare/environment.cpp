/*
 * Gives up the root's lock and then removes either the whole root or just the work directory,
 * sparing a user's own directory.
 */
#include "daemon/execenv/prepare/environment.h"

#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

Status Environment::Cleanup(bool removeRoot) {
  // Comes first because the lock file lies inside the root, and some platforms refuse to delete an
  // open file.
  ReleaseLock();
  if (!LocalDirectory) {
    if (removeRoot) {
      if (auto st = platform::RemoveAll(RootDir); !st) {
        logger.Warn("execenv: cleanup removeAll failed", {{"error", st.error()}});
        return st;
      }
      return {};
    }
    if (auto st = platform::RemoveAll(WorkDir); !st) {
      logger.Warn("execenv: cleanup workdir failed", {{"error", st.error()}});
      return st;
    }
    return {};
  }
  if (removeRoot && !RootDir.empty()) {
    if (auto st = platform::RemoveAll(RootDir); !st) {
      logger.Warn("execenv: cleanup local_directory envRoot failed", {{"error", st.error()}});
      return st;
    }
  }
  return {};
}

}  // namespace kelm::daemon::execenv
