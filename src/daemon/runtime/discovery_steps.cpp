// Agent discovery: the worker that keeps the daemon's runtimes in line with
// the agent programs installed, upgraded or broken while it runs, its
// parents (convergence, version refresh, demotion, DAZ install-wait
// withdrawal), and their per-workspace steps. Each step is one unit of its
// parent's walk over the workspaces and never fails it.

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/lifecycle/daemon.h"
#include "daemon/runtime/detection.h"

namespace kelm::daemon {

namespace {

const char kHandInstallDetail[] =
    "the Tevalon runtime profile is not installed; the automatic install failed, so it has to be installed by hand";

std::string listText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// A provider-to-text map as log text: "map[claude:reason codex:reason]".
std::string mapText(const std::map<std::string, std::string>& items) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : items) {
    out += fmt::format("{}{}:{}", first ? "" : " ", k, v);
    first = false;
  }
  return out + "]";
}

const char kRuntimeWithoutProfile[] = "runtime-without-profile";
const char kProfileWithoutRuntime[] = "profile-without-runtime";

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

// ---- the worker and its parents ----

void Daemon::agentDiscoveryLoop(const Context& ctx) {
  auto converge = clock->NewTicker(kAgentConvergeInterval);
  auto versions = clock->NewTicker(kAgentVersionInterval);
  Duration backoff{0};
  TimePoint nextAttempt{};
  std::string lastMismatch;
  wakeupQueue* kick = agentDiscoveryKick.get();

  for (;;) {
    bool kickOpen = true;
    TimePoint tickAt{};
    auto r = Select(ctx, {RecvCase(kick, [&](std::optional<std::monostate> v) { kickOpen = v.has_value(); }),
                          TimerCase(*converge, [&](TimePoint t) { tickAt = t; }), TimerCase(*versions)});
    if (!r) break;
    if (*r == 0) {
      // Nobody closes the kick queue; should it happen, stop watching it
      // rather than spinning on a queue that is always ready.
      if (!kickOpen) {
        kick = nullptr;
        continue;
      }
      convergeAgentRuntimes(ctx, backoff, nextAttempt, clock->Now(), true);
    } else if (*r == 1) {
      // A DAZ runtime without its profile cannot run: every tick tries to
      // put it right. A profile without a runtime is tried once when first
      // seen; after that the backoff paces it like any missing provider.
      std::string mismatch = dazRuntimeProfileMismatch();
      const bool force = mismatch == kRuntimeWithoutProfile || (!mismatch.empty() && mismatch != lastMismatch);
      lastMismatch = std::move(mismatch);
      convergeAgentRuntimes(ctx, backoff, nextAttempt, tickAt, force);
    } else {
      refreshAgentVersions(ctx);
    }
  }
  converge->Stop();
  versions->Stop();
}

void Daemon::convergeAgentRuntimes(const Context& ctx, Duration& backoff, TimePoint& nextAttempt, TimePoint now,
                                   bool force) {
  const std::vector<std::string> newly = refreshAgentAvailability();
  const std::vector<std::string> missing = providersMissingRuntimes();
  if (missing.empty() && !force) {
    backoff = Duration(0);
    return;
  }
  if (newly.empty() && !force && now < nextAttempt) return;

  convergeRuntimeRegistrations(ctx);
  const std::vector<std::string> missingAfter = providersMissingRuntimes();
  if (!missingAfter.empty() && missingAfter.size() >= missing.size()) {
    backoff = backoff <= Duration(0) ? kAgentBackoffBase : std::min(backoff * 2, kAgentBackoffCap);
  } else {
    backoff = Duration(0);
  }
  nextAttempt = now + backoff;
}

std::vector<std::string> Daemon::refreshAgentAvailability() {
  const std::shared_ptr<const AgentTable> current = agents();
  const AgentTableFunc& scan = discoverAgentEntriesSlot();
  if (!scan) return {};
  AgentTable found = scan();
  std::vector<std::string> added;
  for (const auto& [provider, entry] : found) {
    if (!current->contains(provider)) added.push_back(provider);
  }
  if (added.empty()) return {};
  // Providers already in the table keep their entries: their runtimes were
  // registered with them, and path changes are the healing's business.
  AgentTable next = *current;
  for (const auto& provider : added) next[provider] = found[provider];
  publishAgents(std::move(next));
  logger.Info("agent CLI discovered after startup", {{"providers", listText(added)}});
  return added;
}

std::vector<std::string> Daemon::providersMissingRuntimes() const {
  const std::shared_ptr<const AgentTable> table = agents();
  if (table->empty()) return {};
  std::set<std::string> missing;
  std::lock_guard lock(mu);
  for (const auto& [id, ws] : workspaces) {
    if (!ws) continue;
    std::set<std::string> have;
    for (const auto& runtimeID : ws->runtimeIDs) {
      auto rt = runtimeIndex.find(runtimeID);
      if (rt != runtimeIndex.end() && rt->second.ProfileID.empty()) have.insert(rt->second.Provider);
    }
    for (const auto& [provider, entry] : *table) {
      if (!have.contains(provider)) missing.insert(provider);
    }
  }
  return {missing.begin(), missing.end()};
}

void Daemon::convergeRuntimeRegistrations(const Context& ctx) {
  const detectionResult pass = detectBuiltinRuntimes(ctx);
  // A DAZ verdict (its profile went missing) cannot wait for the version
  // tick: the runtime would take tasks it cannot run. Other verdicts are
  // the version refresh's.
  if (auto daz = pass.verdicts.find("daz"); daz != pass.verdicts.end()) {
    demoteUnusableRuntimes(ctx, {{daz->first, daz->second}});
  }
  if (pass.records.empty()) return;

  std::vector<registrationTarget> targets;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, ws] : workspaces) {
      if (!ws) continue;
      std::set<std::string> have;
      for (const auto& runtimeID : ws->runtimeIDs) {
        auto rt = runtimeIndex.find(runtimeID);
        if (rt != runtimeIndex.end() && rt->second.ProfileID.empty()) have.insert(rt->second.Provider);
      }
      std::set<std::string> lacking;
      for (const auto& record : pass.records) {
        auto type = record.find("type");
        const std::string provider = type == record.end() ? std::string() : type->second;
        if (!have.contains(provider)) lacking.insert(provider);
      }
      if (!lacking.empty()) targets.push_back({id, {lacking.begin(), lacking.end()}});
    }
  }
  std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

  bool changed = false;
  for (const auto& target : targets) {
    (void)withWorkspaceRegisterLock(target.id,
                                    [&] { return newlyAvailableStep(ctx, target, pass.records, changed); });
  }
  if (changed) runtimeSet->notify();
}

void Daemon::refreshAgentVersions(const Context& ctx) {
  // Nothing to compare with before the first detection recorded a version;
  // this also keeps an idle daemon without agent programs from probing.
  if (!hasDetectedAgentVersions()) return;
  const detectionResult pass = detectBuiltinRuntimes(ctx);
  if (!pass.verdicts.empty()) demoteUnusableRuntimes(ctx, pass.verdicts);
  if (pass.records.empty()) return;

  std::map<std::string, std::string> detected;  // provider to version
  for (const auto& record : pass.records) {
    auto profile = record.find("profile_id");
    if (profile != record.end() && !profile->second.empty()) continue;
    auto type = record.find("type");
    auto version = record.find("version");
    detected[type == record.end() ? std::string() : type->second] =
        version == record.end() ? std::string() : version->second;
  }

  std::vector<std::string> selected;
  std::set<std::string> changes;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, ws] : workspaces) {
      if (!ws || !ws->builtinVersions) continue;
      bool any = false;
      for (const auto& [provider, version] : detected) {
        auto recorded = ws->builtinVersions->find(provider);
        // A provider never sent to this workspace is the convergence's
        // business, not a version change.
        if (recorded == ws->builtinVersions->end() || recorded->second == version) continue;
        any = true;
        changes.insert(recorded->second.empty() ? fmt::format("{} {}", provider, version)
                                                : fmt::format("{} {} -> {}", provider, recorded->second, version));
      }
      if (any) selected.push_back(id);
    }
  }
  if (selected.empty()) return;
  std::sort(selected.begin(), selected.end());
  logger.Info("agent CLI version not yet on the server; refreshing registration without a restart",
              {{"versions", listText({changes.begin(), changes.end()})}, {"workspace_ids", listText(selected)}});

  bool changed = false;
  for (const auto& id : selected) {
    (void)withWorkspaceRegisterLock(id, [&] { return versionRefreshStep(ctx, id, pass.records, changed); });
  }
  if (changed) runtimeSet->notify();
}

void Daemon::demoteUnusableRuntimes(const Context& ctx, const std::map<std::string, runtimeVerdict>& verdicts) {
  if (!trySetClaimBarrier()) {
    std::vector<std::string> providers;
    for (const auto& [provider, verdict] : verdicts) providers.push_back(provider);
    // Nothing is recorded: the next pass that yields the verdicts tries
    // again.
    logger.Info("defer runtime demotion: task or claim in flight", {{"providers", listText(providers)}});
    return;
  }
  struct releaseBarrier {
    Daemon* d;
    ~releaseBarrier() { d->releaseClaimBarrier(); }
  } releaseOnExit{this};

  std::vector<std::string> demoted;
  std::map<std::string, std::vector<std::string>> demotedByWorkspace;  // ascending workspace ids
  std::map<std::string, std::string> reasonsByProvider;                 // for the log
  std::map<std::string, RuntimeOfflineReason> offline;                  // runtime id to reason
  {
    std::lock_guard lock(mu);
    std::vector<dazInstallWait> waits;
    for (const auto& [wsID, ws] : workspaces) {
      if (!ws) continue;
      std::vector<std::string> kept;
      for (const auto& runtimeID : ws->runtimeIDs) {
        auto rt = runtimeIndex.find(runtimeID);
        // Runtimes of custom profiles launch their own command line; the
        // built-in program's verdict says nothing about them.
        if (rt == runtimeIndex.end() || !rt->second.ProfileID.empty()) {
          kept.push_back(runtimeID);
          continue;
        }
        auto verdict = verdicts.find(rt->second.Provider);
        if (verdict == verdicts.end()) {
          kept.push_back(runtimeID);
          continue;
        }
        const std::string provider = rt->second.Provider;
        runtimeIndex.erase(rt);
        demoted.push_back(runtimeID);
        demotedByWorkspace[wsID].push_back(runtimeID);
        reasonsByProvider[provider] = verdict->second.reason;
        if (verdict->second.offline) {
          offline[runtimeID] = *verdict->second.offline;
          if (verdict->second.offline->Installing) waits.push_back({wsID, runtimeID, *verdict->second.offline});
        }
        if (ws->builtinVersions) ws->builtinVersions->erase(provider);
      }
      ws->runtimeIDs = std::move(kept);
    }
    // A record for every verdict provider, runtimes or not: a later register
    // answer that brings one of its runtimes back is taken offline again.
    if (!verdicts.empty()) {
      ++demotionSeq;
      for (const auto& [provider, verdict] : verdicts) {
        demotedProviders[provider] = demotionRecord{verdict.reason, verdict.offline, demotionSeq};
      }
    }
    dazInstallWaits.insert(dazInstallWaits.end(), waits.begin(), waits.end());
  }
  if (demoted.empty()) return;

  logger.Warn("agent CLI is no longer usable on this machine; taking its runtimes offline",
              {{"providers", mapText(reasonsByProvider)}, {"runtime_ids", listText(demoted)}});
  for (const auto& [wsID, ids] : demotedByWorkspace) {
    (void)withWorkspaceRegisterLock(wsID, [&] { return demotionStep(ctx, wsID, ids, offline); });
  }
  runtimeSet->notify();
}

void Daemon::withdrawDazInstallWait(const Context& ctx) {
  std::vector<dazInstallWait> waits;
  {
    std::lock_guard lock(mu);
    waits.swap(dazInstallWaits);
  }
  if (waits.empty()) return;
  std::map<std::string, std::vector<dazInstallWait>> byWorkspace;  // ascending workspace ids
  for (auto& wait : waits) byWorkspace[wait.workspaceID].push_back(std::move(wait));
  for (const auto& [wsID, group] : byWorkspace) {
    (void)withWorkspaceRegisterLock(wsID, [&] { return installWaitWithdrawalStep(ctx, wsID, group); });
  }
}

bool Daemon::dazRuntimeRegistered() const {
  std::lock_guard lock(mu);
  for (const auto& [id, ws] : workspaces) {
    if (!ws) continue;
    for (const auto& runtimeID : ws->runtimeIDs) {
      auto rt = runtimeIndex.find(runtimeID);
      if (rt != runtimeIndex.end() && rt->second.ProfileID.empty() && rt->second.Provider == "daz") return true;
    }
  }
  return false;
}

std::string Daemon::dazRuntimeProfileMismatch() const {
  const bool registered = dazRuntimeRegistered();
  const bool present = dazKelmProfilePresent();
  if (registered == present) return "";
  if (registered) return kRuntimeWithoutProfile;
  if (agents()->contains("daz")) return kProfileWithoutRuntime;
  return "";
}

std::optional<std::map<std::string, std::string>> Daemon::skippedAgentsSnapshot() const {
  std::shared_lock lock(skippedAgentsMu);
  if (skippedAgents.empty()) return std::nullopt;
  return skippedAgents;
}

}  // namespace kelm::daemon
