#pragma once
// Small records the repository cache shares with the daemon.

#include <string>

#include "base/error.h"

namespace kelm::daemon::repocache {

// One repository of a workspace handed to a sync.
struct RepoInfo {
  std::string URL;
};

// Counts over all repository locks, for the health endpoint.
struct Activity {
  int MaintenanceActive = 0;  // repositories whose lock maintenance holds
  int ForegroundWaiters = 0;  // foreground lockers waiting, summed
};

// What a wait for the syncs of one mirror saw: whether any was under way,
// and the failure of the last one for that mirror (none when it succeeded).
struct SyncWait {
  bool waited = false;
  Error err;
};

}  // namespace kelm::daemon::repocache
