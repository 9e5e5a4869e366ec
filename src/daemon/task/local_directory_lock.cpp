// Placeholder of the local-directory lock of a task: this build takes no
// lock. Two in-place tasks for the same directory may therefore run at once
// until the lock lands here (acquireLocalDirectoryLockIfNeeded, see
// daemon.h).

#include "daemon/daemon.h"

namespace kelm::daemon {

Daemon::localDirectoryLock Daemon::acquireLocalDirectoryLockIfNeeded(const Context&, const Logger&, const Task&) {
  return {};
}

}  // namespace kelm::daemon
