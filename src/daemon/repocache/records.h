#pragma once
// Small records the repository cache shares with the daemon.

#include <string>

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

}  // namespace kelm::daemon::repocache
