// Publishing each workspace's co-authored-by choice to the places git reads
// it from at commit time: the cache's state file, the mirrors' hooks, and
// the hooks of isolated checkouts, which share no hooks with a mirror.

#include <algorithm>

#include "daemon/lifecycle/daemon.h"
#include "daemon/execenv/prepare/env_root.h"
#include "daemon/repocache/co_authored_by.h"
#include "platform/fs.h"

namespace kelm::daemon {

namespace {

// A plain directory, links never followed.
bool isPlainDir(const std::string& path) {
  auto st = platform::HostLinkFileSystem().Lstat(path);
  // A failed Lstat also gives false, so a path that is missing or can't be read is passed over by
  // the scans below and not reported.
  return st && st->kind == platform::LinkKind::kPlain && st->isDir;
}

// Directory entries that are plain directories not beginning with ".",
// in name order.
Result<std::vector<std::string>> plainSubdirs(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  // The error goes back to the caller, which can then tell a missing directory from one it failed
  // to read.
  if (!names) return Fail(names.error());
  std::sort(names->begin(), names->end());
  std::vector<std::string> out;
  for (const auto& n : *names) {
    if (n.empty() || n.starts_with(".")) continue;
    if (isPlainDir(dir + "/" + n)) out.push_back(n);
  }
  return out;
}

}  // namespace

// The owner record inside the environment root decides. A workspace ID in the record settles the
// question alone, even when the directory name says otherwise. A record with only a task ID falls
// back on the directory: TaskID "t1" under "ws-a" belongs to "ws-a". With no readable record, or
// one with both IDs empty, the root belongs to nobody and its hooks stay untouched.
bool envRootBelongsToWorkspace(const std::string& workspaceDirName, const std::string& envRoot,
                               const std::string& workspaceID) {
  auto owner = execenv::ReadEnvRootOwner(envRoot);
  if (!owner || (owner->WorkspaceID.empty() && owner->TaskID.empty())) return false;
  if (!owner->WorkspaceID.empty()) return owner->WorkspaceID == workspaceID;
  return workspaceDirName == workspaceID;
}

// Searches depth-first below dir; dir itself is not tested. depth is the number of levels looked
// at: with 2, "dir/a" and "dir/a/b" can be found, "dir/a/b/c" can't. A directory that can't be
// listed adds nothing.
std::vector<std::string> isolatedCheckoutCandidates(const std::string& dir, int depth) {
  std::vector<std::string> out;
  if (depth <= 0) return out;
  auto subs = plainSubdirs(dir);
  if (!subs) return out;
  for (const auto& n : *subs) {
    const std::string path = dir + "/" + n;
    // A linked worktree has a ".git" file, not a directory, so it isn't taken here; its hook is
    // the mirror's. Nothing inside a checkout that was found is searched.
    if (isPlainDir(path + "/.git")) {
      out.push_back(path);
      continue;
    }
    auto deeper = isolatedCheckoutCandidates(path, depth - 1);
    out.insert(out.end(), deeper.begin(), deeper.end());
  }
  return out;
}

void Daemon::publishCoAuthoredByState(const std::string& workspaceID,
                                      const std::function<bool(const std::string&)>& enabled) {
  if (!repoCache || workspaceID.empty()) return;
  auto* publisher = dynamic_cast<repocache::coAuthoredByPublisher*>(repoCache.get());
  if (!publisher) return;
  // The shared pointer keeps the workspace's state, and the mutex in it, alive once mu is
  // released, so mu isn't held during the file and git work below.
  std::shared_ptr<workspaceState> ws;
  {
    std::lock_guard lock(mu);
    if (auto it = workspaces.find(workspaceID); it != workspaces.end()) ws = it->second;
  }
  if (!ws) return;
  std::lock_guard publishing(ws->coAuthorPublishMu);
  // The setting is read only after coAuthorPublishMu is held. Read earlier, a publisher that
  // waited could write an outdated value over a newer one.
  const bool on = enabled(workspaceID);
  if (auto st = publisher->WriteCoAuthoredByState(workspaceID, on); !st) {
    logger.Warn("record co-authored-by state failed", {{"workspace_id", workspaceID}, {"error", st.error()}});
  }
  if (auto st = publisher->ReconcileCoAuthoredByHooks(workspaceID, on); !st) {
    logger.Warn("reconcile co-authored-by hooks failed", {{"workspace_id", workspaceID}, {"error", st.error()}});
  }

  // Isolated checkouts have hooks of their own.
  const std::string& root = cfg.WorkspacesRoot;
  if (root.empty()) return;
  auto workspaceDirs = plainSubdirs(root);
  if (!workspaceDirs) {
    if (!platform::IsNotExist(workspaceDirs.error())) {
      logger.Debug("co-authored-by sweep: read workspaces root failed", {{"error", workspaceDirs.error()}});
    }
    return;
  }
  for (const auto& wsDir : *workspaceDirs) {
    // Every workspace directory is scanned, not just the one named like workspaceID, because an
    // owner record may name a workspace other than its directory.
    auto envRoots = plainSubdirs(root + "/" + wsDir);
    if (!envRoots) continue;
    for (const auto& envName : *envRoots) {
      const std::string envRoot = root + "/" + wsDir + "/" + envName;
      if (!envRootBelongsToWorkspace(wsDir, envRoot, workspaceID)) continue;
      for (const auto& checkout : isolatedCheckoutCandidates(envRoot, 2)) {
        if (auto st = publisher->ReconcileCoAuthoredByHookInCheckout(checkout, workspaceID, on); !st) {
          logger.Warn("reconcile co-authored-by hook in checkout failed",
                      {{"workspace_id", workspaceID}, {"path", checkout}, {"error", st.error()}});
        }
      }
    }
  }
}

void Daemon::publishTrackedCoAuthoredByState() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    // Only the IDs are copied under mu, since publishCoAuthoredByState takes mu itself.
    for (const auto& [id, ws] : workspaces) ids.push_back(id);
  }
  for (const auto& id : ids) {
    publishCoAuthoredByState(id, [this](const std::string& w) { return workspaceCoAuthoredByEnabled(w); });
  }
}

void Daemon::refreshTrackedWorkspaceSettings(const Context& ctx) {
  // One 30-second budget covers the whole pass, waits for repoRefreshMu included. When it runs
  // out, the remaining workspaces are left out of this pass, while a single failed refresh only
  // gets logged.
  auto [pass, cancel] = WithTimeout(ctx, std::chrono::seconds(30), *clock);
  std::vector<std::pair<std::string, std::shared_ptr<workspaceState>>> table;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, ws] : workspaces) {
      if (ws) table.emplace_back(id, ws);
    }
  }
  for (const auto& [id, ws] : table) {
    if (pass.Done()) break;
    if (!ws->repoRefreshMu.Lock(pass)) break;
    auto resp = refreshWorkspaceRepos(pass, id);
    ws->repoRefreshMu.Unlock();
    if (!resp) logger.Debug("workspace settings refresh failed", {{"workspace_id", id}, {"error", resp.error()}});
  }
  cancel();
}

}  // namespace kelm::daemon
