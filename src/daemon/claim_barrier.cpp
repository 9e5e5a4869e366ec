// The claim barrier: a demotion (and later an update or a self-reload)
// pauses task claiming, but only at a moment when no claim is in flight and
// no task is active, so the daemon never takes work it cannot finish.

#include "daemon/daemon.h"

namespace kelm::daemon {

bool Daemon::trySetClaimBarrier() {
  std::lock_guard lock(claimMu);
  if (pauseClaims || claimsInFlight > 0 || activeTasks.load() > 0) return false;
  pauseClaims = true;
  return true;
}

void Daemon::releaseClaimBarrier() {
  std::lock_guard lock(claimMu);
  pauseClaims = false;
}

}  // namespace kelm::daemon
