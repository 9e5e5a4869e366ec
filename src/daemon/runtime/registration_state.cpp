// The daemon's own view of its registered runtimes, kept in step with the
// server's register answers; runtime-gone recovery; condemnation and
// demotion records.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "daemon/lifecycle/daemon.h"

namespace kelm::daemon {

namespace {

// The repository list of an answer replaces the allowed URLs only when the
// answer carries a version tag: an answer without one says nothing about
// repositories.
void applyReposAndSettings(workspaceState& ws, const RegisterResponse& resp) {
  // An answer without a version tag skips this whole block, even when it lists repositories: the
  // stored tag and URLs stay as they are.
  if (!resp.ReposVersion.empty()) {
    ws.reposVersion = resp.ReposVersion;
    // Cleared before the inserts, so a repository the new answer no longer lists loses its
    // permission instead of lingering.
    ws.allowedRepoURLs.clear();
    for (const auto& repo : resp.Repos) {
      if (!repo.URL.empty()) ws.allowedRepoURLs.insert(repo.URL);
    }
  }
  // Settings are judged apart from the version tag: an answer can replace them while leaving the
  // repositories alone, and empty settings keep the stored ones.
  if (!resp.Settings.empty()) ws.settings = resp.Settings;
}

// Renders ids for log fields, separated by spaces inside brackets: d1 and d2 become "[d1 d2]", an
// empty list "[]".
std::string joinIDs(const std::vector<std::string>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

}  // namespace

// The answer comes from the server, so its runtime list is not trusted to
// be well formed. One rule for both merges: an entry with an empty id, an
// id repeated in the answer (after its first entry), or an id another
// watched workspace lists is skipped, with a warning. Skipped entries are
// neither indexed nor listed nor deregistered, so no workspace ever lists
// an id twice, two workspaces never share one, and every index entry a
// merge writes is listed by the workspace that wrote it.
static std::vector<const Runtime*> usableAnswerRuntimes(const Daemon& d, const std::string& workspaceID,
                                                        const RegisterResponse& resp) {
  // The pointers lead into resp.Runtimes, so resp must outlive the result. The caller holds mu,
  // because the loop below reads the lists of the other workspaces.
  std::vector<const Runtime*> out;
  std::set<std::string> seen;
  for (const auto& rt : resp.Runtimes) {
    const char* why = nullptr;
    if (rt.ID.empty()) {
      why = "empty runtime id";
    } else if (!seen.insert(rt.ID).second) {
      // The insert above has already run for an id that turns out to be foreign, so a second copy
      // of that id is reported as repeated, not as foreign.
      why = "runtime id repeated in the answer";
    } else {
      for (const auto& [otherID, other] : d.workspaces) {
        // The workspace's own list is left out: an answer that names an id it already holds is the
        // normal case of a repeated registration.
        if (otherID == workspaceID || !other) continue;
        if (std::find(other->runtimeIDs.begin(), other->runtimeIDs.end(), rt.ID) != other->runtimeIDs.end()) {
          why = "runtime id held by another workspace";
          break;
        }
      }
    }
    if (why) {
      d.logger.Warn("register response entry ignored",
                    {{"workspace_id", workspaceID}, {"runtime_id", rt.ID}, {"reason", std::string(why)}});
      continue;
    }
    out.push_back(&rt);
  }
  return out;
}

std::shared_ptr<std::mutex> Daemon::workspaceRegisterLock(const std::string& workspaceID) {
  return registerSerial.lockFor(workspaceID);
}

// Runs op while holding the workspace's register lock and passes its status through. The local
// shared_ptr is declared before the guard, so the mutex outlives the unlock, also when op throws.
// op must not ask for the same workspace's lock again, since std::mutex is not recursive, but it
// may take mu: the order is register lock first, then mu.
Status Daemon::withWorkspaceRegisterLock(const std::string& workspaceID, const std::function<Status()>& op) {
  auto lock = workspaceRegisterLock(workspaceID);
  std::lock_guard guard(*lock);
  return op();
}

// The full merge: the answer is the new truth for the workspace. It splits the answer into
// registered and revived ids, then the old list into retained and dropped ones, and only then
// rewrites list and index, all under one hold of mu. It sends nothing itself; the caller
// deregisters what is returned. An unknown workspace gives an empty result with tracked false.
registerApplyResult Daemon::applyRegisterResponseInPlace(const std::string& workspaceID,
                                                         const RegisterResponse& resp,
                                                         const std::string& profileSetSig,
                                                         const std::map<std::string, std::string>& retainedProviders) {
  std::lock_guard lock(mu);
  registerApplyResult out;
  auto it = workspaces.find(workspaceID);
  if (it == workspaces.end() || !it->second) return out;
  workspaceState& ws = *it->second;
  auto answer = usableAnswerRuntimes(*this, workspaceID, resp);

  std::set<std::string> registered, revived;
  std::vector<std::string> revivedList;
  for (const Runtime* rt : answer) {
    // Demotion concerns built-in runtimes only. A runtime with a profile id is registered even
    // when its provider is demoted.
    if (rt->ProfileID.empty() && demotedProviders.contains(rt->Provider)) {
      revived.insert(rt->ID);
      revivedList.push_back(rt->ID);
      continue;
    }
    out.registered.push_back(rt->ID);
    registered.insert(rt->ID);
  }

  std::vector<std::string> retained, dropped;
  for (const auto& id : ws.runtimeIDs) {
    // Ids that the answer confirmed need no decision here; their index entries are refreshed
    // further down.
    if (registered.contains(id)) continue;
    if (revived.contains(id)) {
      // The id is already on the revived list, so it is not added to the dropped ones. It must
      // leave the index all the same, because untrackedRuntimeIDs holds back indexed ids and the
      // deregistration would skip it.
      runtimeIndex.erase(id);
      continue;
    }
    auto rt = runtimeIndex.find(id);
    // A built-in runtime missing from the answer survives when its provider is among the retained
    // ones. With codex retained, the built-in r1 of codex stays, while f1, a codex runtime with a
    // profile, drops. An id without an index entry cannot be matched to a provider and drops too.
    if (rt != runtimeIndex.end() && rt->second.ProfileID.empty() && retainedProviders.contains(rt->second.Provider)) {
      retained.push_back(id);
      continue;
    }
    runtimeIndex.erase(id);
    dropped.push_back(id);
  }

  for (const Runtime* rt : answer) {
    // Overwrites the entry of an id that was indexed before, so a changed name or status takes
    // effect.
    if (!revived.contains(rt->ID)) runtimeIndex[rt->ID] = *rt;
  }

  // The answer's order comes first, then the retained ids in their old order: registered n2, p1
  // and retained r1 give n2, p1, r1.
  ws.runtimeIDs = out.registered;
  ws.runtimeIDs.insert(ws.runtimeIDs.end(), retained.begin(), retained.end());
  applyReposAndSettings(ws, resp);
  // An empty signature leaves the stored one in place.
  if (!profileSetSig.empty()) ws.profileSetSig = profileSetSig;

  // Revived ids go ahead of dropped ones. None of them has an index entry any more, which is what
  // deregisterDroppedRuntimes needs in order to send them.
  out.deregister = std::move(revivedList);
  out.deregister.insert(out.deregister.end(), dropped.begin(), dropped.end());
  out.tracked = true;
  return out;
}

// The first registration of a workspace: its state is built aside and enters the map complete,
// under one hold of mu, so a reader that takes mu never sees it half filled. Runtimes of demoted
// providers are handed back as revived instead of being listed.
Daemon::newWorkspaceCommit Daemon::commitNewWorkspace(const std::string& workspaceID,
                                                      const RegisterResponse& resp,
                                                      const std::string& profileSetSig,
                                                      const std::vector<runtimeRecord>& detected) {
  std::lock_guard lock(mu);
  newWorkspaceCommit out;
  auto state = std::make_shared<workspaceState>();
  state->workspaceID = workspaceID;
  auto answer = usableAnswerRuntimes(*this, workspaceID, resp);
  std::vector<const Runtime*> indexed;
  for (const Runtime* rt : answer) {
    if (rt->ProfileID.empty()) {
      if (auto dem = demotedProviders.find(rt->Provider); dem != demotedProviders.end()) {
        out.revived.push_back(rt->ID);
        if (dem->second.offline) {
          // The map is created with the first reason found, so it stays unset when no verdict
          // behind the revived ids carries one.
          if (!out.revivedReasons) out.revivedReasons.emplace();
          (*out.revivedReasons)[rt->ID] = *dem->second.offline;
        }
        // Neither listed nor indexed, so untrackedRuntimeIDs will later let the id through to be
        // deregistered.
        continue;
      }
    }
    state->runtimeIDs.push_back(rt->ID);
    indexed.push_back(rt);
    logger.Info("registered runtime",
                {{"workspace_id", workspaceID}, {"runtime_id", rt->ID}, {"provider", rt->Provider}});
  }
  // Version tag and settings are taken as they come, even when empty, unlike in the merges: a new
  // state has no older values to protect.
  state->reposVersion = resp.ReposVersion;
  state->settings = resp.Settings;
  for (const auto& repo : resp.Repos) {
    if (!repo.URL.empty()) state->allowedRepoURLs.insert(repo.URL);
  }
  state->profileSetSig = profileSetSig;
  // The versions are collected here from the detected records because recordBuiltinVersionsSent,
  // which runs during the registration, stores nothing for a workspace that is not in the map yet.
  // Both use the same filter: records with a profile id are left out, and a missing version counts
  // as an empty one.
  std::map<std::string, std::string> versions;
  for (const auto& rec : detected) {
    auto profile = rec.find("profile_id");
    if (profile != rec.end() && !profile->second.empty()) continue;
    auto type = rec.find("type");
    auto version = rec.find("version");
    versions[type == rec.end() ? std::string() : type->second] =
        version == rec.end() ? std::string() : version->second;
  }
  // A provider demoted by now must not appear as registered with a version, as its runtime was
  // turned away above.
  for (const auto& [provider, record] : demotedProviders) versions.erase(provider);
  state->builtinVersions = std::move(versions);
  workspaces[workspaceID] = std::move(state);
  for (const Runtime* rt : indexed) runtimeIndex[rt->ID] = *rt;
  // Read back through the map, since state was moved from and is null here.
  out.runtimeIDs = workspaces[workspaceID]->runtimeIDs;
  return out;
}

// The built-in merge: it adds and replaces but does not drop ids the answer leaves out, because
// that answer covers built-in runtimes alone. It edits a copy of the list, with idSet and
// byProvider kept in step, and writes the copy back once at the end. The profile-set signature is
// not touched.
builtinMergeResult Daemon::mergeBuiltinRegisterResponse(const std::string& workspaceID,
                                                        const RegisterResponse& resp) {
  std::lock_guard lock(mu);
  builtinMergeResult out;
  auto it = workspaces.find(workspaceID);
  if (it == workspaces.end() || !it->second) return out;
  workspaceState& ws = *it->second;
  auto answer = usableAnswerRuntimes(*this, workspaceID, resp);

  std::vector<std::string> ids = ws.runtimeIDs;
  std::set<std::string> idSet(ids.begin(), ids.end());
  std::map<std::string, std::string> byProvider;  // a later id of a provider wins
  for (const auto& id : ids) {
    auto rt = runtimeIndex.find(id);
    // Runtimes with a profile are left out, so a new built-in id cannot take the place of a
    // profile runtime of the same provider.
    if (rt != runtimeIndex.end() && rt->second.ProfileID.empty()) byProvider[rt->second.Provider] = id;
  }

  for (const Runtime* rt : answer) {
    if (!rt->ProfileID.empty()) continue;
    if (auto dem = demotedProviders.find(rt->Provider); dem != demotedProviders.end()) {
      out.revived.push_back(rt->ID);
      if (dem->second.offline) {
        if (!out.revivedReasons) out.revivedReasons.emplace();
        (*out.revivedReasons)[rt->ID] = *dem->second.offline;
      }
      continue;
    }
    // Comes before the check for listed ids, so a runtime that kept its id still gets its fresh
    // data into the index.
    runtimeIndex[rt->ID] = *rt;
    // Already listed: it keeps its position and is not reported as added.
    if (idSet.contains(rt->ID)) continue;
    auto old = byProvider.find(rt->Provider);
    if (old != byProvider.end() && old->second != rt->ID) {
      // The server gave the provider a new id: it takes the old one's
      // place, and the old one is simply forgotten (the server replaced it).
      auto pos = std::find(ids.begin(), ids.end(), old->second);
      // Position is preserved: with a1, c1, z1 listed and c2 arriving for the provider of c1, the
      // list becomes a1, c2, z1.
      if (pos != ids.end()) *pos = rt->ID;
      // The old id goes into none of the returned lists, so the caller sends no deregistration for
      // it.
      runtimeIndex.erase(old->second);
      idSet.erase(old->second);
    } else {
      ids.push_back(rt->ID);
    }
    idSet.insert(rt->ID);
    // Later entries of the same answer are compared with this id, not with the one it replaced.
    byProvider[rt->Provider] = rt->ID;
    out.added.push_back(rt->ID);
  }

  ws.runtimeIDs = std::move(ids);
  applyReposAndSettings(ws, resp);
  out.tracked = true;
  return out;
}

// Remembers which version of each built-in provider was last sent. Providers missing from the
// entries keep their earlier version. It takes mu itself, so the caller must not hold it.
void Daemon::recordBuiltinVersionsSent(const std::string& workspaceID,
                                       const std::vector<std::map<std::string, std::string>>& entries) {
  std::map<std::string, std::string> versions;
  for (const auto& e : entries) {
    auto profile = e.find("profile_id");
    if (profile != e.end() && !profile->second.empty()) continue;
    auto type = e.find("type");
    auto version = e.find("version");
    versions[type == e.end() ? std::string() : type->second] =
        version == e.end() ? std::string() : version->second;
  }
  // With nothing but profile entries there is nothing to record, and builtinVersions stays unset
  // rather than becoming an empty map.
  if (versions.empty()) return;
  std::lock_guard lock(mu);
  auto it = workspaces.find(workspaceID);
  if (it == workspaces.end() || !it->second) return;
  auto& ws = *it->second;
  if (!ws.builtinVersions) ws.builtinVersions.emplace();
  for (const auto& [provider, version] : versions) {
    // A provider under a demotion is skipped, so its earlier recorded version, if there is one, is
    // neither renewed nor removed here.
    if (!demotedProviders.contains(provider)) (*ws.builtinVersions)[provider] = version;
  }
}

// Keeps the ids that have no index entry, in their given order. The two deregister methods ask
// right before sending, so an id that was registered again in the meantime is not taken offline.
// The answer is a snapshot: mu is released on return.
std::vector<std::string> Daemon::untrackedRuntimeIDs(const std::vector<std::string>& runtimeIDs) const {
  std::vector<std::string> out;
  if (runtimeIDs.empty()) return out;
  std::lock_guard lock(mu);
  for (const auto& id : runtimeIDs) {
    if (!runtimeIndex.contains(id)) out.push_back(id);
  }
  return out;
}

void Daemon::deregisterRevivedRuntimes(const Context& ctx, const std::string& workspaceID,
                                       const std::vector<std::string>& revived,
                                       const std::optional<std::map<std::string, RuntimeOfflineReason>>& reasons) {
  auto ids = untrackedRuntimeIDs(revived);
  if (ids.empty()) return;
  logger.Warn("register response revived a demoted runtime; taking it offline again",
              {{"workspace_id", workspaceID}, {"runtime_ids", joinIDs(ids)}});
  // Reasons are picked for the remaining ids only. An id without a reason is still sent, just with
  // no entry in this map.
  std::map<std::string, RuntimeOfflineReason> send;
  if (reasons) {
    for (const auto& id : ids) {
      if (auto r = reasons->find(id); r != reasons->end()) send[id] = r->second;
    }
  }
  // A failure is only logged: local state already lacks these runtimes, and nothing is rolled
  // back.
  if (auto st = client->Deregister(ctx, ids, send); !st) {
    logger.Warn("deregister of revived demoted runtimes failed",
                {{"workspace_id", workspaceID}, {"runtime_ids", joinIDs(ids)}, {"error", st.error()}});
  }
}

// Unlike the revived form, this passes the reasons on unfiltered, or an empty map when there are
// none. reasonText appears only in the log.
void Daemon::deregisterDroppedRuntimes(const Context& ctx, const std::string& workspaceID,
                                       const std::vector<std::string>& runtimeIDs,
                                       const std::optional<std::map<std::string, RuntimeOfflineReason>>& reasons,
                                       const std::string& reasonText) {
  auto ids = untrackedRuntimeIDs(runtimeIDs);
  if (ids.empty()) return;
  auto st = client->Deregister(ctx, ids, reasons ? *reasons : std::map<std::string, RuntimeOfflineReason>{});
  if (!st) {
    logger.Warn("deregister of dropped runtimes failed", {{"workspace_id", workspaceID},
                                                           {"runtime_ids", joinIDs(ids)},
                                                           {"reason", reasonText},
                                                           {"error", st.error()}});
  }
}

// Handles the notice that the server no longer knows a runtime: prune it locally, tell the
// subscribers, then re-register its workspace unless a recent attempt covers it. The
// re-registration runs on the calling thread.
void Daemon::handleRuntimeGone(const std::string& runtimeID) {
  if (runtimeID.empty()) return;
  // Taken before any waiting, so that a registration which completes after this moment counts as
  // covering the removal.
  const TimePoint seenAt = clock->Now();
  {
    std::lock_guard lock(runtimeGoneMu);
    // A second notice for an id still being handled ends here, before the guard below exists, so
    // it cannot clear the first one's mark.
    if (!runtimeGoneInflight.insert(runtimeID).second) return;
  }
  // The mark goes on every way out, so a later notice is handled again.
  struct clearMark {
    Daemon* d;
    const std::string& id;
    ~clearMark() {
      std::lock_guard lock(d->runtimeGoneMu);
      d->runtimeGoneInflight.erase(id);
    }
  } clear{this, runtimeID};

  auto workspaceID = removeStaleRuntime(runtimeID);
  // No workspace listed the id, so there is nothing to re-register and no change to announce.
  if (!workspaceID) return;
  logger.Info("runtime deleted server-side; pruned from local state",
              {{"runtime_id", runtimeID}, {"workspace_id", *workspaceID}});
  // Sent before the claim, so subscribers learn of the removal even when the re-registration is
  // skipped or fails.
  runtimeSet->notify();

  if (!tryClaimRegisterSlot(*workspaceID, seenAt, clock->Now())) {
    logger.Debug("skip re-register: coalescing with recent attempt", {{"workspace_id", *workspaceID}});
    return;
  }
  auto st = reregisterWorkspaceAfterRuntimeGone(daemonLifecycleCtx(), *workspaceID);
  Error err = st ? Error() : st.error();
  // Recorded for both outcomes: success releases the claim, failure turns it into a pause.
  recordRegisterCompletion(*workspaceID, clock->Now(), err);
  if (err) {
    logger.Warn("re-register after runtime gone failed", {{"workspace_id", *workspaceID}, {"error", err}});
  }
}

std::optional<std::string> Daemon::removeStaleRuntime(const std::string& runtimeID) {
  std::optional<std::string> found;
  {
    std::lock_guard lock(mu);
    for (auto& [id, ws] : workspaces) {
      if (!ws) continue;
      auto pos = std::find(ws->runtimeIDs.begin(), ws->runtimeIDs.end(), runtimeID);
      if (pos == ws->runtimeIDs.end()) continue;
      ws->runtimeIDs.erase(pos);
      found = id;
      // One match is enough, since the merges let no two workspaces share an id.
      break;
    }
    // Done even when no workspace lists the id, so no stray index entry survives.
    runtimeIndex.erase(runtimeID);
  }
  forgetWSHeartbeatAck(runtimeID);  // wsHBMu only after mu was released
  return found;
}

// Checks and claims under one hold of runtimeGoneMu, so of several notices for one workspace only
// one goes on to register. The first test refuses while a claim or a failure pause runs; a time
// equal to its end is let through.
bool Daemon::tryClaimRegisterSlot(const std::string& workspaceID, TimePoint seenAt, TimePoint now) {
  std::lock_guard lock(runtimeGoneMu);
  if (auto next = reregisterNextAttempt.find(workspaceID); next != reregisterNextAttempt.end() && now < next->second) {
    return false;
  }
  if (auto done = reregisterLastCompletedAt.find(workspaceID);
      done != reregisterLastCompletedAt.end() && !(done->second < seenAt)) {
    return false;  // a registration finished after the removal was seen
  }
  // The hold has an end of its own, so a claim whose completion is never recorded blocks the
  // workspace only until then.
  reregisterNextAttempt[workspaceID] = now + kReregisterClaimHold;
  return true;
}

void Daemon::recordRegisterCompletion(const std::string& workspaceID, TimePoint completedAt, const Error& err) {
  std::lock_guard lock(runtimeGoneMu);
  if (err) {
    reregisterNextAttempt[workspaceID] = completedAt + kReregisterFailurePause;
    return;
  }
  reregisterLastCompletedAt[workspaceID] = completedAt;
  // After a success only the completion time holds notices back: a removal seen later may claim at
  // once.
  reregisterNextAttempt.erase(workspaceID);
}

// Registers the workspace anew and applies the answer while holding its register lock, so another
// registration under that lock cannot slip in between request and merge. Subscribers are notified
// and orphans recovered after the lock is released, so those calls do not hold up the next
// registration.
Status Daemon::reregisterWorkspaceAfterRuntimeGone(const Context& ctx, const std::string& workspaceID) {
  std::vector<std::string> registered;
  auto st = withWorkspaceRegisterLock(workspaceID, [&]() -> Status {
    auto reg = registerRuntimesForWorkspaceLocked(ctx, workspaceID);
    if (reg.err) return Fail(reg.err);  // its text already says what failed
    auto applied = applyRegisterResponseInPlace(workspaceID, reg.resp, reg.profileSetSig, reg.retainedProviders);
    // The workspace can vanish from the map while the request runs, because mu is not held during
    // it.
    if (!applied.tracked) return Fail(Errorf("workspace {} no longer tracked", workspaceID));
    for (const auto& id : applied.registered) {
      logger.Info("re-registered runtime after server-side deletion",
                  {{"workspace_id", workspaceID}, {"runtime_id", id}});
    }
    deregisterDroppedRuntimes(ctx, workspaceID, applied.deregister, std::nullopt, "runtime_gone recovery");
    registered = std::move(applied.registered);
    return {};
  });
  if (!st) return st;
  runtimeSet->notify();
  for (const auto& id : registered) {
    // A failure for one id is logged and the loop goes on; the re-registration still counts as a
    // success.
    if (auto rec = client->RecoverOrphans(ctx, id); !rec) {
      logger.Warn("recover-orphans after re-register failed", {{"runtime_id", id}, {"error", rec.error()}});
    }
  }
  return {};
}

bool Daemon::workspaceNeedsRuntimeRecovery(const std::string& workspaceID) const {
  std::lock_guard lock(mu);
  auto it = workspaces.find(workspaceID);
  return it != workspaces.end() && it->second && it->second->runtimeIDs.empty();
}

// The first sighting only starts the count and returns false. Later calls keep that first time and
// return true once the grace has passed, the exact end included. Kind and provider form the key,
// such as "3:codex", so each pair has its own count.
bool Daemon::confirmCondemned(int kind, const std::string& provider, TimePoint now) {
  const std::string key = fmt::format("{}:{}", kind, provider);
  std::lock_guard lock(mu);
  auto [it, fresh] = condemnedSince.try_emplace(key, now);
  if (fresh) return false;
  return now - it->second >= kCondemnedGrace;
}

void Daemon::clearCondemned(const std::string& provider) {
  // The colon belongs to the suffix: clearing "codex" removes "3:codex" and "4:codex", but not the
  // key of a provider whose name merely ends in codex.
  const std::string suffix = ":" + provider;
  std::lock_guard lock(mu);
  std::erase_if(condemnedSince, [&](const auto& kv) { return kv.first.ends_with(suffix); });
}

// Read this before a probe round starts and hand it to clearProviderDemotions afterwards, which
// compares it with the number of each verdict.
uint64_t Daemon::demotionSeqSnapshot() const {
  std::lock_guard lock(mu);
  return demotionSeq;
}

void Daemon::clearProviderDemotions(const std::vector<std::string>& providers, uint64_t seq) {
  if (providers.empty()) return;
  std::lock_guard lock(mu);
  if (demotedProviders.empty()) return;
  for (const auto& provider : providers) {
    auto rec = demotedProviders.find(provider);
    if (rec == demotedProviders.end()) continue;
    // A verdict numbered above the snapshot is newer than the round, whose good result may be
    // outdated. With snapshot 4, verdict 5 is kept and verdict 3 is lifted; an equal number is
    // lifted too.
    if (seq < rec->second.seq) {
      logger.Info("keeping demotion hold: this probe round started before the verdict",
                  {{"provider", provider}, {"verdict", rec->second.evidence}});
      continue;
    }
    logger.Info("agent CLI is usable again", {{"provider", provider}, {"previous_verdict", rec->second.evidence}});
    demotedProviders.erase(rec);
  }
}

}  // namespace kelm::daemon
