// The repository side of a tracked workspace: mirror syncs and their
// remembered outcome.

#include "base/thread_start.h"
#include "daemon/lifecycle/daemon.h"
#include "net/url_redact.h"

namespace kelm::daemon {

void Daemon::syncWorkspaceReposContext(const Context& ctx, const std::string& workspaceID,
                                       const std::vector<RepoData>& repos) {
  if (!repoCache) return;
  std::vector<RepoInfo> infos;
  infos.reserve(repos.size());
  // The URLs go to the cache as the server sent them: the cache checks each
  // one before it becomes a git argument or a path.
  for (const auto& r : repos) infos.push_back(RepoInfo{r.URL});
  if (auto st = repoCache->SyncContext(ctx, workspaceID, infos); !st) {
    setWorkspaceRepoSyncError(workspaceID, st.error().Message());
    logger.Warn("repo cache sync failed", {{"workspace_id", workspaceID}, {"error", st.error()}});
    return;
  }
  setWorkspaceRepoSyncError(workspaceID, "");
}

void Daemon::syncWorkspaceRepos(const std::string& workspaceID, const std::vector<RepoData>& repos) {
  syncWorkspaceReposContext(Background(), workspaceID, repos);
}

void Daemon::startWorkspaceRepoSync(const std::string& workspaceID, std::vector<RepoData> repos) {
  if (!repoCache || repos.empty()) return;
  // One background sync per mirror at a time. A clone whose server never
  // answers holds the mirror's lock for the git limit; every task that
  // brings the repository meanwhile would otherwise queue one more sync
  // behind it, each to clone again once it fails. The one under way (or
  // queued) serves them all; the task's checkout fetches on its own.
  std::vector<std::string> claimed;
  {
    std::lock_guard l(bgRepoSyncsMu);
    std::erase_if(repos, [&](const RepoData& r) {
      const std::string bare = repoCache->BarePath(workspaceID, r.URL);
      if (bare.empty()) return false;  // no mirror path: the cache refuses it on its own
      if (!bgRepoSyncPaths.insert(bare).second) {
        logger.Debug("repo sync already under way", {{"workspace_id", workspaceID}, net::URLLogField(r.URL)});
        return true;
      }
      claimed.push_back(bare);
      return false;
    });
  }
  if (repos.empty()) return;
  // Bound to the run context: a mirror sync may take minutes, and a stop
  // must end its git commands (their process trees) rather than leave them
  // running past the daemon.
  bgSyncs.Add(1);
  const size_t count = repos.size();
  auto started = StartThread([self = shared_from_this(), ctx = daemonLifecycleCtx(), workspaceID,
                              repos = std::move(repos), claimed] {
    self->syncWorkspaceReposContext(ctx, workspaceID, repos);
    {
      std::lock_guard l(self->bgRepoSyncsMu);
      for (const auto& bare : claimed) self->bgRepoSyncPaths.erase(bare);
    }
    self->bgSyncs.Done();
  });
  if (started) {
    started->detach();
    return;
  }
  // Only a head start: each task's checkout fetches on its own, and the
  // next task that brings these repositories asks again.
  {
    std::lock_guard l(bgRepoSyncsMu);
    for (const auto& bare : claimed) bgRepoSyncPaths.erase(bare);
  }
  bgSyncs.Done();
  logger.Warn("background repo sync not started; left for the next task",
              {{"workspace_id", workspaceID}, {"repos", count}, {"error", started.error()}});
}

void Daemon::setWorkspaceRepoSyncError(const std::string& workspaceID, const std::string& text) {
  std::lock_guard lock(mu);
  auto it = workspaces.find(workspaceID);
  if (it == workspaces.end() || !it->second) return;
  it->second->lastRepoSyncErr = text;
}

std::string Daemon::workspaceLastRepoSyncErr(const std::string& workspaceID) {
  std::lock_guard lock(mu);
  auto it = workspaces.find(workspaceID);
  if (it == workspaces.end() || !it->second) return "";
  return it->second->lastRepoSyncErr;
}

}  // namespace kelm::daemon
