// The per-workspace steps of agent discovery: registration after a version
// change or a newly usable program, deregistration of demoted runtimes, and
// the withdrawal of DAZ install waits. Each is one unit of its parent's walk
// over the workspaces and never fails it.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/daemon.h"

namespace kelm::daemon {

namespace {

const char kHandInstallDetail[] =
    "the Tevalon runtime profile is not installed; the automatic install failed, so it has to be installed by hand";

std::string listText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

}  // namespace

Status Daemon::versionRefreshStep(const Context& ctx, const std::string& workspaceID,
                                  const std::vector<runtimeRecord>& records, bool& changed) {
  auto resp = registerBuiltinRuntimesForWorkspaceLocked(ctx, workspaceID, records);
  if (!resp) {
    // The versions recorded as sent still differ, so the next refresh tries
    // again.
    logger.Warn("re-register after agent CLI version change failed; will retry",
                {{"workspace_id", workspaceID}, {"error", resp.error()}});
    return {};
  }
  auto merged = mergeBuiltinRegisterResponse(workspaceID, *resp);
  if (!merged.tracked) return {};
  if (!merged.added.empty()) changed = true;
  deregisterRevivedRuntimes(ctx, workspaceID, merged.revived, merged.revivedReasons);
  return {};
}

Status Daemon::newlyAvailableStep(const Context& ctx, const registrationTarget& target,
                                  const std::vector<runtimeRecord>& records, bool& changed) {
  // Every record of the pass, not only the missing providers': the server
  // answers with the workspace's whole built-in set.
  auto resp = registerBuiltinRuntimesForWorkspaceLocked(ctx, target.id, records);
  if (!resp) {
    logger.Warn("register newly available runtimes failed; will retry",
                {{"workspace_id", target.id}, {"providers", listText(target.missing)}, {"error", resp.error()}});
    return {};
  }
  auto merged = mergeBuiltinRegisterResponse(target.id, *resp);
  if (!merged.tracked) return {};
  if (!merged.added.empty()) {
    changed = true;
    logger.Info("registered runtime for newly installed agent CLI", {{"workspace_id", target.id},
                                                                     {"providers", listText(target.missing)},
                                                                     {"runtime_ids", listText(merged.added)}});
  }
  // Also when nothing was added: the answer may have brought back runtimes
  // of demoted providers.
  deregisterRevivedRuntimes(ctx, target.id, merged.revived, merged.revivedReasons);
  return {};
}

Status Daemon::demotionStep(const Context& ctx, const std::string& workspaceID,
                            const std::vector<std::string>& runtimeIDs,
                            const std::map<std::string, RuntimeOfflineReason>& reasons) {
  deregisterDroppedRuntimes(ctx, workspaceID, runtimeIDs, reasons, "agent CLI unusable");
  return {};
}

Status Daemon::installWaitWithdrawalStep(const Context& ctx, const std::string& workspaceID,
                                         const std::vector<dazInstallWait>& waits) {
  std::map<std::string, RuntimeOfflineReason> reasons;
  std::vector<std::string> ids;
  for (const auto& wait : waits) {
    RuntimeOfflineReason reason = wait.reason;
    reason.Installing = false;
    reason.Detail = kHandInstallDetail;
    if (reasons.emplace(wait.runtimeID, std::move(reason)).second) ids.push_back(wait.runtimeID);
  }
  // A runtime registered again meanwhile is running; leave it alone.
  ids = untrackedRuntimeIDs(ids);
  if (ids.empty()) return {};
  std::map<std::string, RuntimeOfflineReason> send;
  for (const auto& id : ids) send[id] = reasons[id];
  logger.Warn("automatic DAZ profile install gave up; withdrawing the wait from its runtimes",
              {{"workspace_id", workspaceID}, {"runtime_ids", listText(ids)}});
  if (auto st = client->Deregister(ctx, ids, send); !st) {
    logger.Warn("withdrawing the DAZ install wait failed",
                {{"workspace_id", workspaceID}, {"runtime_ids", listText(ids)}, {"error", st.error()}});
  }
  return {};
}

}  // namespace kelm::daemon
