#pragma once
// The daemon's view of the repository cache: the bare mirrors of the
// workspaces' repositories below "<workspaces root>/.repos", from which
// task checkouts are made. repocache::Cache (daemon/repocache/cache.h) is
// the implementation; newRepoCache builds it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/repocache/records.h"
#include "daemon/repocache/worktree.h"

namespace kelm::daemon {

using repocache::RepoInfo;
using repocache::WorktreeParams;
using repocache::WorktreeResult;

// What the daemon holds of the repository cache. The operations with a
// default body are optional: an implementation without them gets the
// fallback described at each. Implementations are safe for concurrent use.
class repoCacheBackend {
 public:
  virtual ~repoCacheBackend() = default;
  // The directory holding every workspace's mirrors, as built (may be the
  // relative ".repos" when no workspaces root is configured).
  virtual const std::string& Root() const = 0;

  // The mirror path a repository of a workspace maps to (a pure path
  // computation); empty when the id or URL names no plain directory.
  virtual std::string BarePath(const std::string& workspaceID, const std::string& url) const = 0;
  // The task checkout (daemon/repocache/cache.h, CreateWorktreeContext).
  virtual Result<WorktreeResult> CreateWorktree(const WorktreeParams& p) = 0;
  // BarePath when a mirror exists there, else empty.
  virtual std::string Lookup(const std::string& workspaceID, const std::string& url) const = 0;
  // Clones or fetches every mirror of a workspace.
  virtual Status Sync(const std::string& workspaceID, const std::vector<RepoInfo>& repos) = 0;
  // Runs fn under the mirror's foreground lock.
  virtual Status WithRepoLock(const std::string& barePath, const std::function<Status()>& fn) = 0;

  // Optional: Sync bound to ctx. Fallback: Sync, which ctx cannot stop.
  virtual Status SyncContext(const Context& /*ctx*/, const std::string& workspaceID,
                             const std::vector<RepoInfo>& repos) {
    return Sync(workspaceID, repos);
  }
  // Optional: waits until every sync under way that has the mirror at
  // barePath in its list (counted from the moment the sync started) is done
  // with it, and says whether there was one and how the last one ended for
  // that mirror. Returns at once when none is under way; the context's error
  // when ctx ends first. Fallback: never any sync under way.
  virtual Result<repocache::SyncWait> WaitForSync(const Context& /*ctx*/, const std::string& /*barePath*/) {
    return repocache::SyncWait{};
  }
  // Optional: CreateWorktree bound to ctx. Fallback: CreateWorktree.
  virtual Result<WorktreeResult> CreateWorktreeContext(const Context& /*ctx*/, const WorktreeParams& p) {
    return CreateWorktree(p);
  }
  // Optional: counts of the cache's repository locks, for the control
  // server's health answer. A cache that does not count them answers
  // nothing (both read as 0 and are left out of the answer).
  virtual std::optional<repocache::Activity> Activity() const { return std::nullopt; }
  // Optional: cancels running maintenance of every mirror and waits for it
  // to stop. Fallback: nothing.
  virtual void CancelMaintenance() {}
  // Whether this cache has a maintenance mode of its own (overrides
  // WithRepoMaintenance). Garbage collection asks at every use: without it,
  // maintenance runs under the plain lock (WithRepoLock) and is not
  // preemptible.
  virtual bool OffersRepoMaintenance() const { return false; }
  // Optional: runs fn as maintenance when the lock is free and nobody
  // waits: (true, fn's error), else (false, nil). Fallback: fn under the
  // foreground lock, with ctx, through WithRepoLock.
  virtual std::pair<bool, Error> WithRepoMaintenance(const Context& ctx, const std::string& barePath,
                                                     const std::function<Status(const Context&)>& fn) {
    auto st = WithRepoLock(barePath, [&] { return fn(ctx); });
    return {true, st ? Error() : st.error()};
  }
};

// Builds the repository cache for root with the daemon's logger and clock.
// Touches no file: the directories are made by the first sync.
std::shared_ptr<repoCacheBackend> newRepoCache(std::string root, Logger logger, Clock& clock = RealClock());

}  // namespace kelm::daemon
