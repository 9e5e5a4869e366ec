// Workspace sync: keeps the watched workspaces equal to the server's list,
// registering the machine's runtimes in new ones and forgetting vanished
// ones, once at start-up and then from a jittered, backing-off timer and on
// change signals.

#include <thread>

#include <fmt/format.h>

#include "daemon/lifecycle/daemon.h"

namespace kelm::daemon {

namespace {

using std::chrono::seconds;

constexpr Duration kListWorkspacesLimit = seconds(15);
constexpr Duration kBaseNoRuntimes = seconds(30);
constexpr Duration kBaseLegacyListing = seconds(300);
constexpr Duration kBaseDefault = seconds(1800);
// The cap of a 30 s base is short: a daemon with nothing registered yet
// should notice a fixed server quickly.
constexpr Duration kCapShortBase = seconds(300);
constexpr Duration kCapDefault = seconds(1800);

}  // namespace

Duration workspaceSyncBackoff(Duration base, int failures) {
  const Duration cap = base == kBaseNoRuntimes ? kCapShortBase : kCapDefault;
  Duration d = base;
  for (int i = 0; i < failures && d < cap; ++i) d = d >= cap / 2 ? cap : d * 2;
  return std::min(d, cap);
}

Duration Daemon::workspaceSyncBaseInterval() {
  if (allRuntimeIDs().empty()) return kBaseNoRuntimes;
  return client->usesLegacyWorkspaceEndpoint() ? kBaseLegacyListing : kBaseDefault;
}

Status Daemon::syncWorkspacesFromAPI(const Context& ctx, bool refreshProfiles) {
  std::lock_guard pass(reloading);

  Result<std::vector<WorkspaceInfo>> listed;
  {
    auto [listCtx, cancel] = WithTimeout(ctx, kListWorkspacesLimit, *clock);
    listed = client->ListWorkspaces(listCtx);
    cancel();
  }
  if (!listed) return Fail(Wrap(listed.error(), "list workspaces"));
  logger.Debug("workspace sync: fetched workspaces", {{"count", listed->size()}});

  std::map<std::string, std::string> serverTable;
  for (const auto& w : *listed) serverTable[w.ID] = w.Name;  // a repeated id keeps its last name

  std::set<std::string> watched;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, state] : workspaces) watched.insert(id);
  }

  int registered = 0;
  int removed = 0;
  // One detection serves every new workspace of the pass: probing each
  // agent program once per workspace would multiply start-up time.
  std::optional<detectionResult> detected;

  for (const auto& [id, name] : serverTable) {
    if (watched.contains(id)) {
      if (refreshProfiles) {
        if (auto st = refreshWorkspaceRuntimeProfiles(ctx, id); !st) {
          logger.Debug("workspace reconcile: profile refresh failed", {{"workspace_id", id}, {"error", st.error()}});
        }
      }
      if (workspaceNeedsRuntimeRecovery(id)) {
        logger.Info("workspace has no runtimes; retrying registration", {{"workspace_id", id}, {"name", name}});
        if (auto st = reregisterWorkspaceAfterRuntimeGone(ctx, id); !st) {
          logger.Warn("retry register failed", {{"workspace_id", id}, {"error", st.error()}});
        } else {
          ++registered;
        }
      }
      continue;
    }

    if (!detected) detected = detectBuiltinRuntimes(ctx);
    RegisterResponse resp;
    newWorkspaceCommit commit;
    auto st = withWorkspaceRegisterLock(id, [&]() -> Status {
      workspaceRegistration reg = registerRuntimesForWorkspaceBatchLocked(ctx, id, detected->records);
      if (reg.err) return Fail(reg.err);
      commit = commitNewWorkspace(id, reg.resp, reg.profileSetSig, detected->records);
      deregisterRevivedRuntimes(ctx, id, commit.revived, commit.revivedReasons);
      resp = std::move(reg.resp);
      return {};
    });
    if (!st) {
      logger.Error("failed to register runtimes", {{"workspace_id", id}, {"name", name}, {"error", st.error()}});
      continue;
    }
    // The mirror sync may take minutes: it runs on past the pass, until it
    // is done or the run ends.
    startWorkspaceRepoSync(id, resp.Repos);
    for (const auto& runtimeID : commit.runtimeIDs) {
      if (auto rec = client->RecoverOrphans(ctx, runtimeID); !rec) {
        logger.Warn("recover-orphans failed", {{"runtime_id", runtimeID}, {"error", rec.error()}});
      }
    }
    logger.Info("watching workspace", {{"workspace_id", id},
                                       {"name", name},
                                       {"runtimes", commit.runtimeIDs.size()},
                                       {"repos", resp.Repos.size()}});
    ++registered;
  }

  for (const auto& id : watched) {
    if (serverTable.contains(id)) continue;
    {
      std::lock_guard lock(mu);
      if (auto it = workspaces.find(id); it != workspaces.end()) {
        if (it->second) {
          for (const auto& runtimeID : it->second->runtimeIDs) runtimeIndex.erase(runtimeID);
        }
        workspaces.erase(it);
      }
    }
    logger.Info("stopped watching workspace", {{"workspace_id", id}});
    ++removed;
  }

  if (registered > 0 || removed > 0) runtimeSet->notify();
  publishTrackedCoAuthoredByState();

  if (!allRuntimeIDs().empty() || registered > 0 || serverTable.empty()) {
    if (registered > 0 || removed > 0) {
      logger.Debug("workspace sync done",
                   {{"registered", registered}, {"removed", removed}, {"tracked", serverTable.size()}});
    }
    return {};
  }
  return Fail(WrapWithText(errFailedToRegisterRuntimes(),
                           fmt::format("{} for any of the {} workspace(s)", errFailedToRegisterRuntimes().Message(),
                                       listed->size())));
}

void Daemon::workspaceSyncLoop(const Context& ctx) {
  int failures = 0;
  auto timer = clock->NewTimer(jitterDuration(workspaceSyncBaseInterval()));
  std::shared_ptr<wakeupQueue> reconcileQueue = reconcile ? reconcile->notify() : nullptr;
  wakeupQueue* changes = workspaceChanges ? workspaceChanges->ch.get() : nullptr;

  for (;;) {
    auto r = Select(ctx, {TimerCase(*timer), RecvCase(changes), RecvCase(reconcileQueue.get())});
    if (!r) {
      timer->Stop();
      return;
    }
    bool refreshProfiles = false;
    if (*r == 1) {
      refreshTrackedWorkspaceSettings(ctx);
    } else if (*r == 2) {
      // The broadcast closed the queue for good: wait on a fresh one. The
      // broadcast also left its pending mark, which the first notify hands
      // back as a closed queue; the pass below already answers it (and any
      // broadcast since the wake-up), so take a second, open one rather
      // than running every reconcile twice.
      reconcileQueue = reconcile->notify();
      if (reconcileQueue->closed()) reconcileQueue = reconcile->notify();
      refreshTrackedWorkspaceSettings(ctx);
      refreshProfiles = true;
    }
    if (auto st = syncWorkspacesFromAPI(ctx, refreshProfiles); !st) {
      ++failures;
      logger.Debug("workspace sync failed", {{"error", st.error()}});
    } else {
      failures = 0;
    }
    timer->Stop();
    (void)timer->C().try_recv();
    timer->Reset(jitterDuration(workspaceSyncBackoff(workspaceSyncBaseInterval(), failures)));
  }
}

}  // namespace kelm::daemon
