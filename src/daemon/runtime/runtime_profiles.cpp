// Custom runtime profiles of a workspace: offering them as extra runtimes in
// the full register form, remembering how to launch them, and noticing a
// changed profile set by its signature.

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/process/command.h"
#include "agent/process/launch_args.h"
#include "agent/registry.h"
#include "base/strings.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"

namespace kelm::daemon {

namespace {

// The profile fetch of a drift check; registration's own fetch runs under
// the caller's context.
constexpr Duration kProfileFetchLimit = std::chrono::seconds(30);

// A type known to either registry check may be offered. Any other type is reported back to the
// server as a failed profile by appendProfileRuntimes.
bool supportedProfileType(const std::string& type) {
  return agent::IsBuiltinRuntime(type) || agent::IsSupportedType(type);
}

std::string profileListText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

}  // namespace

// Reduces a profile set to a short text that is equal for equal sets, whatever order the server
// lists them in. DisplayName is not hashed, so a rename alone does not count as a change. An empty
// set gives "0", which is distinct from the empty string that appendProfileRuntimes returns when
// the fetch failed.
std::string profileSetSignature(const std::vector<RuntimeProfile>& profiles) {
  if (profiles.empty()) return "0";
  std::vector<const RuntimeProfile*> sorted;
  sorted.reserve(profiles.size());
  for (const auto& p : profiles) sorted.push_back(&p);
  // Sorts pointers, not profiles, so the caller's list keeps its order and nothing is copied.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->ID < b->ID; });

  // This is 64-bit FNV-1a: start from the offset basis, then XOR each byte in before multiplying
  // by the prime. The product wraps modulo 2^64, which is well defined for unsigned integers.
  uint64_t h = 14695981039346656037ull;
  auto put = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  auto field = [&](std::string_view v) {
    put(v);
    // The separator keeps neighbouring fields apart. Without it "ab" followed by "c" would hash
    // the same bytes as "a" followed by "bc".
    put("\x1f");
  };
  for (const auto* p : sorted) {
    field(p->ID);
    field(p->Enabled ? "true" : "false");
    // Hashes the resolved type, the same value that is registered, not the two raw fields. A
    // change to them that resolves to the same type is therefore no drift.
    field(agent::ProfileRuntimeType(p->ProtocolFamily, p->RuntimeType));
    field(p->CommandName);
    field(p->Visibility);
    for (const auto& arg : p->FixedArgs) field(arg);
    // FixedArgs has no fixed length, so a second separator marks the end of a profile; otherwise a
    // last argument could not be told from the next profile's ID.
    put("\x1e");
  }
  return fmt::format("{:x}", h);
}

// Appends one record for each profile that can be launched and one entry in failed for those the
// server should hear about. Entries already in either list stay. The result is the signature of
// the fetched set, or an empty string if the fetch failed, which callers take as "unknown" and not
// as "no profiles".
std::string Daemon::appendProfileRuntimes(const Context& ctx, const std::string& workspaceID,
                                          std::vector<runtimeRecord>& records,
                                          std::vector<std::map<std::string, std::string>>& failed) {
  auto fetched = client->GetRuntimeProfiles(ctx, workspaceID);
  if (!fetched) {
    logger.Info("skip custom runtime profiles: fetch failed (continuing with built-in runtimes)",
                {{"workspace_id", workspaceID}, {"error", fetched.error()}});
    return {};
  }
  const std::vector<RuntimeProfile>& profiles = fetched->RuntimeProfiles;
  const auto table = agents();
  const auto overrides = cfg.ProfileCommandOverrides.value_or(std::map<std::string, std::string>{});

  for (const auto& p : profiles) {
    // An incomplete profile is logged but not added to failed, unlike the two other ways of
    // skipping one below.
    if (p.CommandName.empty() || p.ProtocolFamily.empty()) {
      logger.Warn("skip custom runtime profile: missing command_name or protocol_family",
                  {{"workspace_id", workspaceID}, {"profile_id", p.ID}, {"display_name", p.DisplayName}});
      continue;
    }
    const std::string type = agent::ProfileRuntimeType(p.ProtocolFamily, p.RuntimeType);
    if (!supportedProfileType(type)) {
      logger.Warn("skip custom runtime profile: unsupported runtime_type", {{"workspace_id", workspaceID},
                                                                            {"profile_id", p.ID},
                                                                            {"display_name", p.DisplayName},
                                                                            {"protocol_family", p.ProtocolFamily}});
      failed.push_back({{"profile_id", p.ID}, {"command_name", p.CommandName}, {"reason", "unsupported runtime_type: " + type}});
      continue;
    }

    std::string path;
    std::string overrideNote;
    // The program is looked for in three places, in this order: the per-machine override, PATH,
    // and the provider's discovered program. A blank override counts as none.
    if (auto o = overrides.find(p.ID); o != overrides.end() && !TrimSpace(o->second).empty()) {
      auto resolved = ops().resolveAgentExecutable(o->second);
      if (resolved) {
        path = *resolved;
        logger.Info("custom runtime profile: using per-machine command path override",
                    {{"workspace_id", workspaceID}, {"profile_id", p.ID}, {"command_path", path}});
      } else {
        // An unusable override does not end the search. The note is kept and reaches the server
        // only if the other two places fail as well.
        overrideNote = "Configured path override is not executable: " + o->second;
        logger.Warn("custom runtime profile: command path override not executable; falling back to PATH",
                    {{"workspace_id", workspaceID},
                     {"profile_id", p.ID},
                     {"override_path", o->second},
                     {"command_name", p.CommandName}});
      }
    }
    if (path.empty()) {
      auto found = ops().lookPath(p.CommandName);
      if (found) {
        path = *found;
      } else {
        // The provider's own discovered program stands in only for the very
        // command the profile names: a profile naming another command means
        // another program, even if both resolve alike.
        auto row = table->find(type);
        if (row != table->end() && row->second.Command == p.CommandName && !row->second.Path.empty()) {
          path = row->second.Path;
          logger.Info("custom runtime profile: using discovered provider command path",
                      {{"workspace_id", workspaceID},
                       {"profile_id", p.ID},
                       {"protocol_family", p.ProtocolFamily},
                       {"command_path", path}});
        } else {
          logger.Info("skip custom runtime profile: command not found on PATH or provider discovery",
                      {{"workspace_id", workspaceID},
                       {"profile_id", p.ID},
                       {"command_name", p.CommandName},
                       {"error", found.error()}});
          // With an override "/x/foo" that cannot run and a command "foo" that is not found, the
          // reason reads "Configured path override is not executable: /x/foo; command not found on
          // PATH or provider discovery: foo".
          std::string reason = overrideNote.empty() ? std::string() : overrideNote + "; ";
          reason += "command not found on PATH or provider discovery: " + p.CommandName;
          failed.push_back({{"profile_id", p.ID}, {"command_name", p.CommandName}, {"reason", std::move(reason)}});
          continue;
        }
      }
    }

    // The filtered prefix serves the version probe. The launch spec recorded below gets the
    // profile's FixedArgs unfiltered, so whoever launches from it has to filter them for the type.
    std::vector<std::string> prefix = agent::FilterLaunchPrefix(type, p.FixedArgs, &logger);
    std::string version;
    if (auto v = ops().detectVersion(ctx, agent::NewCommand(path, prefix)); v) {
      version = *v;
    } else {
      logger.Debug("custom runtime profile: version probe failed (registering with empty version)",
                   {{"workspace_id", workspaceID}, {"profile_id", p.ID}, {"path", path}, {"error", v.error()}});
    }
    // Recorded before the server has answered. The key is the profile ID because the runtime ID
    // does not exist yet; customProfileLaunchForRuntime joins the two later.
    recordProfileLaunch(p.ID, path, version, p.FixedArgs);

    logger.Info("registering custom runtime profile", {{"workspace_id", workspaceID},
                                                       {"profile_id", p.ID},
                                                       {"protocol_family", p.ProtocolFamily},
                                                       {"command_path", path}});
    std::string name = p.DisplayName;
    if (!cfg.DeviceName.empty()) name = fmt::format("{} ({})", name, cfg.DeviceName);
    records.push_back({{"status", "online"},
                       {"name", std::move(name)},
                       {"type", type},
                       {"version", version},
                       {"profile_id", p.ID}});
  }
  // Covers the whole fetched set, including profiles skipped above. Otherwise a profile that
  // cannot run on this machine would look like a change at each drift check.
  return profileSetSignature(profiles);
}

// Takes mu itself, so it must be called without it. A later call for the same profile replaces the
// earlier spec, and an empty ID or path is ignored so that no unusable entry is stored.
void Daemon::recordProfileLaunch(const std::string& profileID, const std::string& path, const std::string& version,
                                 const std::vector<std::string>& fixedArgs) {
  if (profileID.empty() || path.empty()) return;
  std::lock_guard lock(mu);
  profileLaunchSpecs[profileID] = profileLaunchSpec{path, version, fixedArgs};
}

// Goes from runtime to profile to launch spec under one lock. Built-in runtimes have an empty
// ProfileID and give nullopt, as do unknown runtimes and profiles without a recorded path. The
// spec is returned by value, so it stays valid after mu is released.
std::optional<profileLaunchSpec> Daemon::customProfileLaunchForRuntime(const std::string& runtimeID) const {
  if (runtimeID.empty()) return std::nullopt;
  std::lock_guard lock(mu);
  auto rt = runtimeIndex.find(runtimeID);
  if (rt == runtimeIndex.end() || rt->second.ProfileID.empty()) return std::nullopt;
  auto launch = profileLaunchSpecs.find(rt->second.ProfileID);
  if (launch == profileLaunchSpecs.end() || launch->second.path.empty()) return std::nullopt;
  return launch->second;
}

// Fetches the profiles, compares their signature with the stored one and registers again only on a
// difference. An untracked workspace or an unchanged set is a success with nothing to do.
Status Daemon::refreshWorkspaceRuntimeProfiles(const Context& ctx, const std::string& workspaceID) {
  Result<RuntimeProfilesResponse> fetched;
  {
    // The limit covers the fetch alone; a registration that follows runs under the caller's ctx
    // and is not cut off by it.
    auto [fetchCtx, cancel] = WithTimeout(ctx, kProfileFetchLimit, *clock);
    fetched = client->GetRuntimeProfiles(fetchCtx, workspaceID);
    cancel();
  }
  if (!fetched) return Fail(Wrap(fetched.error(), "get runtime profiles"));
  const std::string current = profileSetSignature(fetched->RuntimeProfiles);
  std::string previous;
  {
    std::lock_guard lock(mu);
    auto it = workspaces.find(workspaceID);
    if (it == workspaces.end() || !it->second || it->second->profileSetSig == current) return {};
    previous = it->second->profileSetSig;
  }
  logger.Info("custom runtime profile set changed; refreshing workspace runtimes",
              {{"workspace_id", workspaceID},
               {"previous_sig", previous},
               {"current_sig", current},
               {"profile_count", fetched->RuntimeProfiles.size()}});
  // mu was released above, before waiting for the register lock. The workspace may have changed
  // since then, so the new signature is stored from the registration's own result and not from the
  // one computed here.
  return withWorkspaceRegisterLock(workspaceID, [&] { return applyProfileDriftRegistration(ctx, workspaceID); });
}

// Must run under the workspace's register lock, as refreshWorkspaceRuntimeProfiles arranges.
Status Daemon::applyProfileDriftRegistration(const Context& ctx, const std::string& workspaceID) {
  workspaceRegistration reg = registerRuntimesForWorkspaceLocked(ctx, workspaceID);
  if (reg.err) {
    // Having nothing to register is a valid outcome of drift, for instance when the only usable
    // runtime came from a profile that was deleted. The local state then has to shrink to match.
    if (Is(reg.err, errNoAgentRuntimesRegistered())) {
      return convergeWorkspaceRuntimesToZero(ctx, workspaceID, reg.profileSetSig, reg.retainedProviders);
    }
    // Returns without touching the stored signature, so the next drift check still sees the
    // difference and tries again.
    return Fail(reg.err);
  }
  auto applied = applyRegisterResponseInPlace(workspaceID, reg.resp, reg.profileSetSig, reg.retainedProviders);
  if (!applied.tracked) return Fail(Errorf("workspace {} no longer tracked", workspaceID));
  for (const auto& id : applied.registered) {
    logger.Info("re-registered runtime after profile drift", {{"workspace_id", workspaceID}, {"runtime_id", id}});
  }
  // Comes after the merge, so whoever it wakes finds the new runtimes in place.
  runtimeSet->notify();
  deregisterDroppedRuntimes(ctx, workspaceID, applied.deregister, std::nullopt, "profile drift");
  return {};
}

// Clears the workspace's tracking when no runtime could be registered, sparing built-in runtimes
// whose provider was merely skipped. With kimi skipped and runtimes k1 (kimi), c1 (claude) and p1
// (from a profile), k1 stays while c1 and p1 are dropped. A workspace that is no longer tracked is
// left alone and counts as success.
Status Daemon::convergeWorkspaceRuntimesToZero(const Context& ctx, const std::string& workspaceID,
                                               const std::string& signature,
                                               const std::map<std::string, std::string>& skippedProviders) {
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mu);
    auto it = workspaces.find(workspaceID);
    if (it == workspaces.end() || !it->second) return {};
    workspaceState& ws = *it->second;
    std::vector<std::string> kept;
    for (const auto& id : ws.runtimeIDs) {
      auto rt = runtimeIndex.find(id);
      // Profile runtimes never reach the provider check, so a skipped provider does not protect a
      // custom runtime of the same provider. An ID missing from the index is dropped too.
      if (rt != runtimeIndex.end() && rt->second.ProfileID.empty()) {
        const std::string& provider = rt->second.Provider;
        if (skippedProviders.contains(provider)) {
          kept.push_back(id);
          continue;
        }
        // Forgetting the version sent makes the next registration of a
        // usable program of this provider count as a change.
        if (ws.builtinVersions) ws.builtinVersions->erase(provider);
      }
      dropped.push_back(id);
      // Has to come last: provider above is a reference into this index entry and dangles once the
      // entry is erased.
      runtimeIndex.erase(id);
    }
    // The loop walks ws.runtimeIDs, so the list is replaced only after it has finished.
    ws.runtimeIDs = std::move(kept);
    // An empty signature means the profile fetch failed. Keeping the old one leaves the next drift
    // check with the last known set to compare against; a set that is really empty arrives as "0"
    // and is stored.
    if (!signature.empty()) ws.profileSetSig = signature;
  }
  std::vector<std::string> preserved;
  for (const auto& [provider, reason] : skippedProviders) preserved.push_back(provider);
  logger.Info("custom runtime profile drift converged to zero; clearing local tracking",
              {{"workspace_id", workspaceID},
               {"deregistered_runtime_ids", profileListText(dropped)},
               {"preserved_providers", profileListText(preserved)}});
  // Runs after mu is released, so the lock is not held during the request to the server. No
  // offline reasons are passed for these runtimes.
  deregisterDroppedRuntimes(ctx, workspaceID, dropped, std::nullopt, "zero-runtime convergence");
  runtimeSet->notify();
  return {};
}

}  // namespace kelm::daemon
