#pragma once
// The daemon's view of the repository cache: the bare mirrors of the
// workspaces' repositories below "<workspaces root>/.repos", from which
// task checkouts are made. The cache itself (mirrors, repository locks,
// worktrees, syncs) is its own subsystem; until it lands the daemon holds
// the least record that construction needs, built by newRepoCache.

#include <memory>
#include <optional>
#include <string>

#include "base/log.h"

namespace kelm::daemon {

// What the daemon holds of the repository cache. Implementations are safe
// for concurrent use.
class repoCacheBackend {
 public:
  virtual ~repoCacheBackend() = default;
  // The directory holding every workspace's mirrors, as built (may be the
  // relative ".repos" when no workspaces root is configured).
  virtual const std::string& Root() const = 0;

  // Counts of the cache's repository locks, for the control server's health
  // answer: maintenance holding a lock now, and foreground checkouts waiting
  // for one. A cache that does not count them answers nothing (both read
  // as 0 and are left out of the answer).
  struct activity {
    int MaintenanceActive = 0;
    int ForegroundWaiters = 0;
  };
  virtual std::optional<activity> Activity() const { return std::nullopt; }
};

// Builds the cache for root with the daemon's logger. Touches no file: the
// directories are made by the first sync.
std::shared_ptr<repoCacheBackend> newRepoCache(std::string root, Logger logger);

}  // namespace kelm::daemon
