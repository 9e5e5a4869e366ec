#pragma once
// Small records the repository cache shares with the daemon.

#include <chrono>
#include <string>

#include "base/error.h"

namespace kelm::daemon::repocache {

// The longest a checkout waits for its repository to become ready and
// fetched: for the workspace's refresh lock, for a sync of it under way, for
// the sync it runs itself and for the mirror's fetch, all together (the
// refresh of the list has 30 s of its own). A fetch cut at the bound leaves
// the mirror as it is. The `repo checkout` command's own limit is longer,
// so that the agent reads the daemon's answer rather than a transport
// timeout.
inline constexpr std::chrono::minutes kRepoSyncWaitLimit{3};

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
