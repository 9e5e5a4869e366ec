// The workspace garbage collector: one background worker of the daemon that,
// once per cycle, decides for every task environment root whether to keep
// it, remove it whole or remove only its rebuildable artifacts, and then
// prunes the task-root index, the repository mirrors, the per-profile stores
// and the task temporary directories.
//
// The server is asked about the issue, chat, autopilot run or quick-create
// task a root served; only its answers (or a 404) and the TTLs decide. Any
// other failure keeps the root: a collector that cannot reach the server
// must never take what a user may come back to.

#include <algorithm>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/api/api_errors.h"
#include "daemon/cleanup/artifacts.h"
#include "daemon/cleanup/gc.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/execenv/prepare/env_root.h"
#include "daemon/execenv/hermes/hermes_memory.h"
#include "daemon/execenv/hermes/hermes_sessions.h"
#include "daemon/execenv/records/reclaimable_artifacts.h"
#include "daemon/execenv/records/root_identity.h"
#include "daemon/execenv/records/root_records.h"
#include "daemon/execenv/prepare/task_temp.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/remove_all.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon {
namespace cleanup {

using namespace std::chrono_literals;

// Decides whether a cycle is worth a summary line. Skipped roots do not count, so a cycle that
// only kept things stays silent; artifactRemoved needs no test of its own, as it grows only
// together with artifactDirs.
bool gcStats::reclaimedAnything() const {
  return cleaned > 0 || orphaned > 0 || artifactDirs > 0 || storesReclaimed > 0 || hermesMemoryStoresReclaimed > 0 ||
         hermesSessionStoresReclaimed > 0 || repoCachesReclaimed > 0 || taskTempDirsReclaimed > 0 ||
         taskRootIndexEntriesReclaimed > 0;
}

LogFields gcStats::summaryFields() const {
  return {{"cleaned", cleaned},
          {"orphaned", orphaned},
          {"skipped", skipped},
          {"artifact_dirs", artifactDirs},
          {"artifact_removed", artifactRemoved},
          {"codex_session_stores_reclaimed", storesReclaimed},
          {"hermes_memory_stores_reclaimed", hermesMemoryStoresReclaimed},
          {"hermes_session_stores_reclaimed", hermesSessionStoresReclaimed},
          {"repo_caches_reclaimed", repoCachesReclaimed},
          {"task_temp_dirs_reclaimed", taskTempDirsReclaimed},
          {"task_root_index_entries_reclaimed", taskRootIndexEntriesReclaimed},
          {"bytes_reclaimed", bytesReclaimed},
          {"by_pattern", formatCountMap(byPattern)}};
}

// An unlisted status is not an error. It makes the lifecycle unknown when no category settles it,
// and that blocks the full cleanup of completed tasks.
bool isKnownIssueStatus(std::string_view status) {
  for (std::string_view s : {"backlog", "todo", "in_progress", "in_review", "blocked", "done", "cancelled"}) {
    if (status == s) return true;
  }
  return false;
}

issueLifecycle issueGCLifecycle(std::string_view status, std::string_view category) {
  if (category == "unstarted" || category == "started" || category == "done" || category == "closed") {
    return {category == "done" || category == "closed", true};
  }
  return {status == "done" || status == "cancelled", isKnownIssueStatus(status)};
}

// The comparison is exact, and a status not listed here counts as still running, which keeps the
// root.
bool isAutopilotRunTerminal(std::string_view status) {
  return status == "failed" || status == "skipped" || status == "completed" || status == "issue_created";
}

// Used both for quick-create roots and for entries of the task-root index, so a status added here
// releases both.
bool isAgentTaskTerminal(std::string_view status) {
  return status == "failed" || status == "cancelled" || status == "completed";
}

// Blank text is no error but gives the unset time, which the issue and chat decisions take as old
// enough. Text that does not parse is an error, on which they keep the root. The offset is kept so
// that the log can show the time as the server wrote it.
Result<serverTime> parseServerTime(std::string_view text) {
  serverTime t;
  if (TrimSpace(text).empty()) return t;
  auto at = ParseRFC3339(TrimSpace(text), &t.offset);
  if (!at) return Fail(Wrapf(at.error(), "parse server time {}", Quote(text)));
  t.at = *at;
  t.zero = false;
  return t;
}

std::string formatGCTime(const serverTime& t) {
  if (t.zero) return "0001-01-01T00:00:00Z";
  return FormatRFC3339(t.at, t.offset);
}

// Halves round away from zero. The remainder has the sign of d: 1h30m leaves 30m, twice that
// reaches an hour, and the result is 2h; 1h29m gives 1h; -1h30m leaves -30m and gives -2h.
Duration roundToHour(Duration d) {
  const Duration h = 1h;
  const Duration r = d % h;
  Duration down = d - r;
  if (r + r >= h) return down + h;
  if (r + r <= -h) return down - h;
  return down;
}

// Empty when the record cannot be examined. The age is negative when the file's time lies ahead of
// now, and callers comparing it with a TTL then see a young record.
std::optional<Duration> gcMetaFileAge(const std::string& taskDir, TimePoint now) {
  auto st = platform::Lstat(platform::JoinPath({taskDir, execenv::kGCMetaFile}));
  if (!st) return std::nullopt;
  return now - st->mtime;
}

// Gives "[a b]", and "[]" for no items; an item containing a blank cannot be told from two items.
std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// The map is walked in key order, so equal counts always give the same text, such as "map[a:1
// b:2]".
std::string formatCountMap(const std::map<std::string, int64_t>& counts) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : counts) {
    out += fmt::format("{}{}:{}", first ? "" : " ", k, v);
    first = false;
  }
  return out + "]";
}

// Needs an actual response with status 404. A failure that carries no requestError, such as a lost
// connection, gives false, so callers keep what they asked about.
bool isAccessNotFound(const Error& err) {
  const auto* re = As<requestError>(err);
  return re != nullptr && re->StatusCode == 404;
}

namespace {

// A record's time: unset (the zero value, or anything not after the epoch,
// which no run ever wrote) or set.
bool timeSet(SysTime t) { return t > SysTime{}; }

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Lstat looks at the entry itself, so a link to a directory is refused and the collector does not
// walk out of the workspaces root through it. An entry that cannot be examined is refused as well.
bool isRealDirectory(const std::string& path) {
  auto st = platform::Lstat(path);
  return st && !platform::IsLink(*st) && st->IsDir();
}

std::string baseName(const std::string& path) { return platform::BaseName(platform::HostPathRules(), path); }

}  // namespace
}  // namespace cleanup

using cleanup::gcAction;
using cleanup::gcStats;
using cleanup::issueGCCandidate;
using namespace std::chrono_literals;

// ---- the worker ----

void Daemon::gcLoop(const Context& ctx) {
  if (!cfg.GCEnabled) {
    logger.Info("gc: disabled");
    return;
  }
  Duration interval = cfg.GCInterval;
  if (interval <= Duration::zero()) {
    // A ticker needs a positive period; refusing to collect at all would
    // let disks fill silently, so the default stands in, loudly.
    logger.Warn("gc: interval must be positive; using the default", {{"interval", cfg.GCInterval}, {"default", 2h}});
    interval = 2h;
  }
  std::vector<std::string> managed;
  for (const auto& p : execenv::ManagedReclaimableArtifactSubpaths()) managed.push_back(p);
  logger.Info("gc: started", {{"interval", interval},
                              {"ttl", cfg.GCTTL},
                              {"completed_task_ttl", cfg.GCCompletedTaskTTL},
                              {"orphan_ttl", cfg.GCOrphanTTL},
                              {"artifact_ttl", cfg.GCArtifactTTL},
                              {"repo_ttl", cfg.GCRepoTTL},
                              {"repo_maintenance_enabled", cfg.GCRepoMaintenanceEnabled},
                              {"artifact_patterns", cleanup::formatList(cfg.GCArtifactPatterns)},
                              {"managed_artifact_subpaths", cleanup::formatList(managed)}});
  // When the context ends during the first wait, no cycle runs at all.
  if (!sleepWithContext(ctx, gcFirstWait, *clock)) return;
  // The first cycle runs before the ticker is created, so the interval starts counting only once
  // that cycle is over.
  runGC(ctx);
  // The ticker's channel holds one tick: ticks that fall due while a cycle
  // runs collapse into the one taken after it.
  auto ticker = clock->NewTicker(interval);
  while (Select(ctx, {TimerCase(*ticker)})) runGC(ctx);
  ticker->Stop();
}

void Daemon::runGC(const Context& ctx) {
  const std::string& root = cfg.WorkspacesRoot;
  if (root.empty()) return;
  // 1.
  auto names = platform::ReadDirNames(root);
  // A root that does not exist yet is ordinary and goes unlogged. Either way the whole cycle ends
  // here, so the stores and temporary directories are not pruned either.
  if (!names) {
    if (!platform::IsNotExist(names.error())) {
      logger.Warn("gc: read workspaces root failed", {{"error", names.error()}});
    }
    return;
  }
  // 2-3. Dot-named entries belong to other parts (.repos, .task_roots …).
  gcStats stats;
  for (const auto& name : *names) {
    // Only the walk stops. The later steps still run with the ended context, and the index
    // callback below then answers false.
    if (ctx.Err()) break;
    if (name.starts_with(".")) continue;
    const std::string dir = platform::JoinPath({root, name});
    if (cleanup::isRealDirectory(dir)) gcWorkspace(ctx, dir, stats);
  }
  // 4. An index entry whose root is gone goes once the server no longer
  // has a use for its task.
  const TimePoint now = clock->Now();
  // True lets the index entry go. Without a client, with an ended context or on any failure except
  // a 404 the answer is false, so an entry is never given up for want of an answer.
  auto finished = [&](const std::string&, const std::string& taskID) {
    if (ctx.Err() || !client) return false;
    auto st = client->GetTaskGCCheck(ctx, taskID);
    if (!st) return cleanup::isAccessNotFound(st.error());
    return cleanup::isAgentTaskTerminal(st->Status);
  };
  auto pruned = execenv::PruneTaskRootIndex(root, cfg.GCOrphanTTL, now, finished);
  if (pruned.err) logger.Warn("gc: prune task root index failed", {{"error", pruned.err}});
  // Counted even when an error was reported, since entries may have gone before it.
  stats.taskRootIndexEntriesReclaimed += pruned.removed;
  // 5.
  pruneRepoWorktreesContext(ctx, root, stats);
  // 6-8.
  execenv::ReserveStoreFunc reserve = [this](const std::string& store) {
    // Adapts the daemon's reservation to the type the prune functions take. The release function
    // is moved along with the verdict, so handing the store back is up to the receiver. The same
    // adapter serves all three kinds of store.
    auto [release, ok] = reserveStoreForDeletion(store);
    return execenv::StoreReservation{std::move(release), ok};
  };
  auto codex = execenv::PruneCodexSessionStores(cfg.Profile, cfg.GCCodexSessionTTL, clock->Now(), reserve, logger);
  if (codex.removed > 0) {
    stats.storesReclaimed += codex.removed;
    stats.bytesReclaimed += codex.bytes;
  }
  auto memory = execenv::PruneHermesMemoryStores(cfg.Profile, cfg.GCHermesMemoryTTL, clock->Now(), reserve, logger);
  if (memory.removed > 0) {
    stats.hermesMemoryStoresReclaimed += memory.removed;
    stats.bytesReclaimed += memory.bytes;
  }
  auto sessions =
      execenv::PruneHermesSessionStores(cfg.Profile, cfg.GCHermesSessionTTL, clock->Now(), reserve, logger);
  if (sessions.removed > 0) {
    stats.hermesSessionStoresReclaimed += sessions.removed;
    stats.bytesReclaimed += sessions.bytes;
  }
  // 9.
  auto temps = execenv::PruneTaskTempDirs(platform::TempDir(), cfg.GCTaskTempLegacyTTL, clock->Now(), &logger);
  if (temps.removed > 0) {
    stats.taskTempDirsReclaimed += temps.removed;
    stats.bytesReclaimed += temps.bytes;
  }
  // 10.
  if (stats.reclaimedAnything()) logger.LogFieldsAt(LogLevel::kInfo, "gc: cycle complete", stats.summaryFields());
}

void Daemon::gcWorkspace(const Context& ctx, const std::string& workspaceDir, gcStats& stats) {
  auto names = platform::ReadDirNames(workspaceDir);
  if (!names) {
    logger.Warn("gc: read workspace dir failed", {{"dir", workspaceDir}, {"error", names.error()}});
    return;
  }
  // Counts roots removed whole. Artifact cleanup adds nothing, because it cannot empty the
  // workspace directory of its roots.
  int removed = 0;
  // Keyed by the record's workspace id; std::map walks them in byte order.
  std::map<std::string, std::vector<issueGCCandidate>> candidates;
  for (const auto& name : *names) {
    // Returning here also drops the issue candidates gathered so far, none of which has been
    // touched; the next cycle lists them afresh.
    if (ctx.Err()) return;
    const std::string taskDir = platform::JoinPath({workspaceDir, name});
    if (!cleanup::isRealDirectory(taskDir)) continue;
    // Tested before anything is read or asked, so a root in use costs neither a record read nor a
    // request.
    if (isActiveEnvRoot(taskDir)) {
      ++stats.skipped;
      continue;
    }
    auto meta = execenv::ReadGCMeta(taskDir);
    // The batch request needs both ids. An issue record lacking one takes the single path below,
    // which asks by issue id alone or, when that is blank, judges by age.
    if (meta && meta->Kind == execenv::kGCKindIssue && !cleanup::trimmed(meta->IssueID).empty() &&
        !cleanup::trimmed(meta->WorkspaceID).empty()) {
      candidates[cleanup::trimmed(meta->WorkspaceID)].push_back({taskDir, *meta});
      continue;
    }
    removed += applyGCAction(taskDir, shouldCleanTaskDir(ctx, taskDir), stats);
  }
  for (const auto& [workspaceID, list] : candidates) removed += gcWorkspaceIssues(ctx, workspaceID, list, stats);
  // A directory this pass emptied goes; one that was empty already stays
  // (a workspace just set up may be about to get its first root).
  if (removed > 0) {
    // Listed again instead of reckoned from the count, since stray files, kept roots or a root
    // created meanwhile also keep the directory. A failing removal is ignored; the directory then
    // simply stays.
    auto left = platform::ReadDirNames(workspaceDir);
    if (left && left->empty()) (void)platform::Remove(workspaceDir);
  }
}

// Returns how many roots were removed whole. The server is asked for all ids first and the roots
// are handled afterwards, so several roots of one issue share one answer.
int Daemon::gcWorkspaceIssues(const Context& ctx, const std::string& workspaceID,
                              const std::vector<issueGCCandidate>& candidates, gcStats& stats) {
  if (candidates.empty()) return 0;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    std::string id = cleanup::trimmed(c.meta.IssueID);
    // Each id is asked about once, in order of first appearance, however many roots served the
    // issue.
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  constexpr size_t kBatch = 500;
  std::map<std::string, IssueGCCheckResult> results;
  // For 1200 ids the slices are 0-499, 500-999 and 1000-1199; the minimum shortens the last one.
  // An ended context stops further requests.
  for (size_t start = 0; start < ids.size() && !ctx.Err(); start += kBatch) {
    std::vector<std::string> slice(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + kBatch)));
    auto got = client ? client->GetIssueGCChecks(ctx, workspaceID, slice)
                      : Result<std::map<std::string, IssueGCCheckResult>>(Fail(Error::New("no server client")));
    if (!got) {
      logger.Warn("gc: batch issue check failed",
                  {{"workspace", workspaceID}, {"count", slice.size()}, {"error", got.error()}});
      // The ids of a failed slice get no entry in results, so their roots start from gcKeep below
      // while the other slices go on.
      continue;
    }
    for (auto& [id, r] : *got) results[id] = std::move(r);
  }
  int removed = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (ctx.Err()) {
      // The candidates not reached are counted as skipped: stopping at index 7 of 10 adds 3.
      stats.skipped += static_cast<int64_t>(candidates.size() - i);
      break;
    }
    const auto& c = candidates[i];
    auto it = results.find(cleanup::trimmed(c.meta.IssueID));
    gcAction action = gcAction::gcKeep;
    // A missing entry or one carrying an error is no answer, and the root is kept. An entry with
    // Found false is an answer and leads to the orphan test.
    if (it != results.end() && !it->second.Err) {
      action = gcDecisionIssueResult(c.taskDir, c.meta, it->second);
      action = applyLocalDirectoryGCOverride(c.meta, action);
    }
    // Stands outside the condition because it needs no answer from the server, only the record's
    // completion time. It follows the override so that it sees the final action and upgrades only
    // a keep.
    action = applyManagedArtifactFallback(c.taskDir, c.meta, action);
    removed += applyGCAction(c.taskDir, action, stats);
  }
  return removed;
}

// ---- decisions ----

gcAction Daemon::shouldCleanTaskDir(const Context& ctx, const std::string& taskDir) {
  // Asked again although gcWorkspace has already tested it, since a task may have taken the root
  // in between.
  if (isActiveEnvRoot(taskDir)) return gcAction::gcKeep;
  if (auto meta = execenv::ReadGCMeta(taskDir)) {
    gcAction action = shouldCleanTaskDirForKind(ctx, taskDir, *meta);
    action = applyLocalDirectoryGCOverride(*meta, action);
    return applyManagedArtifactFallback(taskDir, *meta, action);
  }
  // Without a readable record the age alone would decide, so ownership has to be proved first. A
  // directory that fails this is kept, however old it is.
  if (auto owner = gcTaskDirOwner(taskDir); !owner) {
    logger.Warn("gc: skipping directory without valid task ownership", {{"dir", taskDir}, {"error", owner.error()}});
    return gcAction::gcKeep;
  }
  return orphanByMTime(taskDir, "no meta");
}

gcAction Daemon::shouldCleanTaskDirForKind(const Context& ctx, const std::string& taskDir,
                                           const execenv::GCMeta& meta) {
  if (meta.Kind == execenv::kGCKindIssue) return gcDecisionIssue(ctx, taskDir, meta);
  if (meta.Kind == execenv::kGCKindChat) return gcDecisionChat(ctx, taskDir, meta);
  if (meta.Kind == execenv::kGCKindAutopilotRun) return gcDecisionAutopilotRun(ctx, taskDir, meta);
  if (meta.Kind == execenv::kGCKindQuickCreate) return gcDecisionQuickCreate(ctx, taskDir, meta);
  // No server call fits an unknown kind, so only the directory's age counts.
  return orphanByMTime(taskDir, "unknown kind");
}

gcAction Daemon::gcDecisionIssue(const Context& ctx, const std::string& taskDir, const execenv::GCMeta& meta) {
  const std::string id = cleanup::trimmed(meta.IssueID);
  if (id.empty()) return orphanByMTime(taskDir, "empty issue id");
  if (!client) return gcAction::gcKeep;
  auto st = client->GetIssueGCCheck(ctx, id);
  // A 404 may mean lost access as well as a deleted issue, so it starts the orphan test instead of
  // removing the root at once.
  if (!st) return cleanup::isAccessNotFound(st.error()) ? orphanByMTime(taskDir, "issue not accessible") : gcAction::gcKeep;
  // The single answer is put into the shape of a batch result, so both paths share the same
  // decision.
  IssueGCCheckResult r;
  r.ID = id;
  r.Found = true;
  r.Status = st->Status;
  r.Category = st->Category;
  r.UpdatedAt = st->UpdatedAt;
  return gcDecisionIssueResult(taskDir, meta, r);
}

// The rules run from the widest removal to the narrowest and the first match wins: finished issue,
// completed task, artifacts, then managed artifacts of records without a completion time. Moving a
// narrower rule up would hide the wider ones.
gcAction Daemon::gcDecisionIssueResult(const std::string& taskDir, const execenv::GCMeta& meta,
                                       const IssueGCCheckResult& result) {
  if (!result.Found) return orphanByMTime(taskDir, "issue not accessible");
  const auto lifecycle = cleanup::issueGCLifecycle(result.Status, result.Category);
  // A time the server garbled is an undecodable answer: keep.
  auto updated = cleanup::parseServerTime(result.UpdatedAt);
  if (!updated) return gcAction::gcKeep;
  const TimePoint now = clock->Now();
  const std::string dir = cleanup::baseName(taskDir);
  const std::string issue = cleanup::trimmed(meta.IssueID);
  // A finished issue without an update time counts as old enough. The comparison is strict: with a
  // TTL of 24h, an issue updated exactly 24h ago is still kept.
  if (lifecycle.finished && (updated->zero || now - updated->at > cfg.GCTTL)) {
    logger.Info("gc: eligible for cleanup", {{"dir", dir},
                                             {"kind", meta.Kind},
                                             {"issue", issue},
                                             {"status", result.Status},
                                             {"updated_at", cleanup::formatGCTime(*updated)}});
    return gcAction::gcClean;
  }
  const bool completedSet = cleanup::timeSet(meta.CompletedAt);
  // Meaningful only when completedSet is true; the conditions below test that before using it.
  const Duration sinceCompleted = now - meta.CompletedAt;
  // The issue need not be finished here, only its status understood. In-place tasks are left out,
  // because the later override would turn this removal into artifact cleanup even before
  // GCArtifactTTL had passed.
  if (cfg.GCCompletedTaskTTL > Duration::zero() && !meta.LocalDirectory && completedSet && lifecycle.known &&
      sinceCompleted > cfg.GCCompletedTaskTTL) {
    logger.Info("gc: completed task eligible for full cleanup", {{"dir", dir},
                                                                 {"kind", meta.Kind},
                                                                 {"issue", issue},
                                                                 {"status", result.Status},
                                                                 {"completed_at", FormatRFC3339(meta.CompletedAt)},
                                                                 {"completed_task_ttl", cfg.GCCompletedTaskTTL}});
    return gcAction::gcClean;
  }
  // The issue's status plays no part here, so the artifacts of an open issue go too once its task
  // has been complete long enough.
  if (cfg.GCArtifactTTL > Duration::zero() && completedSet && sinceCompleted > cfg.GCArtifactTTL) {
    logger.Info("gc: eligible for artifact cleanup", {{"dir", dir},
                                                      {"kind", meta.Kind},
                                                      {"issue", issue},
                                                      {"status", result.Status},
                                                      {"completed_at", FormatRFC3339(meta.CompletedAt)}});
    return gcAction::gcArtifacts;
  }
  if (cfg.GCArtifactTTL > Duration::zero() && !completedSet) {
    // Without a completion time the record file's age stands in. As that is a weaker sign, it is
    // measured against GCOrphanTTL and allows only the managed artifacts to go.
    auto age = cleanup::gcMetaFileAge(taskDir, now);
    if (age && *age > cfg.GCOrphanTTL) {
      logger.Info("gc: legacy task eligible for managed artifact cleanup", {{"dir", dir},
                                                                           {"kind", meta.Kind},
                                                                           {"issue", issue},
                                                                           {"status", result.Status},
                                                                           {"age", cleanup::roundToHour(*age)}});
      return gcAction::gcManagedArtifacts;
    }
  }
  return gcAction::gcKeep;
}

gcAction Daemon::gcDecisionChat(const Context& ctx, const std::string& taskDir, const execenv::GCMeta& meta) {
  const std::string id = cleanup::trimmed(meta.ChatSessionID);
  if (id.empty()) return orphanByMTime(taskDir, "empty chat session id");
  if (!client) return gcAction::gcKeep;
  const std::string dir = cleanup::baseName(taskDir);
  auto st = client->GetChatSessionGCCheck(ctx, id);
  if (!st) {
    if (!cleanup::isAccessNotFound(st.error())) return gcAction::gcKeep;
    // The session was deleted for good: nobody can come back to it.
    logger.Info("gc: eligible for cleanup", {{"dir", dir},
                                             {"kind", meta.Kind},
                                             {"chat_session", id},
                                             {"reason", "session not accessible (hard-deleted)"}});
    return gcAction::gcClean;
  }
  // A session that can still be continued keeps its root, whatever its age.
  if (st->Status != "archived") return gcAction::gcKeep;
  auto updated = cleanup::parseServerTime(st->UpdatedAt);
  if (!updated) return gcAction::gcKeep;
  // An unset time passes this test and leads to removal, as it does for finished issues.
  if (!updated->zero && clock->Now() - updated->at <= cfg.GCTTL) return gcAction::gcKeep;
  logger.Info("gc: eligible for cleanup", {{"dir", dir},
                                           {"kind", meta.Kind},
                                           {"chat_session", id},
                                           {"status", st->Status},
                                           {"updated_at", cleanup::formatGCTime(*updated)}});
  return gcAction::gcClean;
}

gcAction Daemon::gcDecisionAutopilotRun(const Context& ctx, const std::string& taskDir,
                                        const execenv::GCMeta& meta) {
  const std::string id = cleanup::trimmed(meta.AutopilotRunID);
  if (id.empty()) return orphanByMTime(taskDir, "empty autopilot run id");
  if (!client) return gcAction::gcKeep;
  auto st = client->GetAutopilotRunGCCheck(ctx, id);
  if (!st) {
    return cleanup::isAccessNotFound(st.error()) ? orphanByMTime(taskDir, "autopilot run not accessible")
                                                 : gcAction::gcKeep;
  }
  // A finished run is removed in the next cycle without waiting for a TTL; the orphan TTL matters
  // only when the run has no id or cannot be found.
  if (!cleanup::isAutopilotRunTerminal(st->Status)) return gcAction::gcKeep;
  logger.Info("gc: eligible for cleanup",
              {{"dir", cleanup::baseName(taskDir)}, {"kind", meta.Kind}, {"autopilot_run", id}, {"status", st->Status}});
  return gcAction::gcClean;
}

gcAction Daemon::gcDecisionQuickCreate(const Context& ctx, const std::string& taskDir,
                                       const execenv::GCMeta& meta) {
  const std::string id = cleanup::trimmed(meta.TaskID);
  if (id.empty()) return orphanByMTime(taskDir, "empty task id");
  if (!client) return gcAction::gcKeep;
  auto st = client->GetTaskGCCheck(ctx, id);
  if (!st) return cleanup::isAccessNotFound(st.error()) ? orphanByMTime(taskDir, "task not accessible") : gcAction::gcKeep;
  // As with autopilot runs, a finished task's root goes without a further wait.
  if (!cleanup::isAgentTaskTerminal(st->Status)) return gcAction::gcKeep;
  logger.Info("gc: eligible for cleanup",
              {{"dir", cleanup::baseName(taskDir)}, {"kind", meta.Kind}, {"task", id}, {"status", st->Status}});
  return gcAction::gcClean;
}

// The age comes from the directory's own modification time, which changes when entries directly in
// it are added or removed, not when files deeper down are written. A time ahead of the clock gives
// a negative age, and the root is kept.
gcAction Daemon::orphanByMTime(const std::string& taskDir, std::string_view reason) {
  auto st = platform::Lstat(taskDir);
  if (!st) return gcAction::gcKeep;
  const Duration age = clock->Now() - st->mtime;
  if (age <= cfg.GCOrphanTTL) return gcAction::gcKeep;
  logger.Info("gc: orphan directory", {{"dir", taskDir}, {"reason", reason}, {"age", cleanup::roundToHour(age)}});
  return gcAction::gcOrphan;
}

gcAction Daemon::applyLocalDirectoryGCOverride(const execenv::GCMeta& meta, gcAction action) {
  // The directory of an in-place task is the user's own checkout: never
  // removed whole, at most cleaned of what can be rebuilt.
  if (!meta.LocalDirectory) return action;
  // With artifact cleanup turned off nothing milder than removal is left, so an in-place task
  // keeps everything.
  if (cfg.GCArtifactTTL <= Duration::zero()) return gcAction::gcKeep;
  // Removal shrinks to the configured patterns when the server's answer or the record supports it,
  // and to the managed sub-paths alone when only age spoke for it.
  if (action == gcAction::gcClean) return gcAction::gcArtifacts;
  if (action == gcAction::gcOrphan) return gcAction::gcManagedArtifacts;
  return action;
}

gcAction Daemon::applyManagedArtifactFallback(const std::string& taskDir, const execenv::GCMeta& meta,
                                              gcAction action) {
  // Only a keep is upgraded; stronger decisions pass through untouched, and a TTL of zero or less
  // turns the fallback off.
  if (action != gcAction::gcKeep || cfg.GCArtifactTTL <= Duration::zero()) return action;
  if (!cleanup::timeSet(meta.CompletedAt)) return gcAction::gcKeep;
  // The disk is looked at last, only for roots old enough. A root without managed artifacts stays
  // a plain keep and is not logged as eligible in every cycle.
  if (clock->Now() - meta.CompletedAt <= cfg.GCArtifactTTL || !cleanup::hasManagedArtifact(taskDir)) {
    return gcAction::gcKeep;
  }
  logger.Info("gc: eligible for managed artifact cleanup", {{"dir", cleanup::baseName(taskDir)},
                                                            {"kind", meta.Kind},
                                                            {"completed_at", FormatRFC3339(meta.CompletedAt)}});
  return gcAction::gcManagedArtifacts;
}

// ---- ownership and mutation ----

Result<execenv::EnvRootOwner> Daemon::gcTaskDirOwner(const std::string& taskDir) {
  auto read = execenv::ReadEnvRootOwner(taskDir);
  if (!read) return Fail(Wrap(read.error(), "read task owner"));
  execenv::EnvRootOwner owner = *read;
  // An owner record with a task but no workspace borrows the workspace id from the GC record.
  // Without a usable one the owner is refused, not guessed from the path.
  if (!owner.TaskID.empty() && owner.WorkspaceID.empty()) {
    auto meta = execenv::ReadGCMeta(taskDir);
    if (!meta || cleanup::trimmed(meta->WorkspaceID).empty()) {
      return Fail(Error::New("legacy task owner has no workspace identity or valid GC metadata"));
    }
    owner.WorkspaceID = cleanup::trimmed(meta->WorkspaceID);
  }
  // A borrowed workspace id passes the same check as a recorded one: both ids must fit the place
  // of taskDir below WorkspacesRoot.
  if (auto st = execenv::ValidateEnvRootOwnerPath(cfg.WorkspacesRoot, taskDir, owner.WorkspaceID, owner.TaskID); !st) {
    return Fail(st.error());
  }
  return owner;
}

// Returns 1 only when the directory was removed whole; gcWorkspace uses the sum to decide whether
// its directory may have become empty.
int Daemon::applyGCAction(const std::string& taskDir, gcAction action, gcStats& stats) {
  if (action == gcAction::gcKeep) {
    ++stats.skipped;
    return 0;
  }
  // 1.
  if (auto owner = gcTaskDirOwner(taskDir); !owner) {
    logger.Warn("gc: refusing to mutate unowned task directory", {{"dir", taskDir}, {"error", owner.error()}});
    ++stats.skipped;
    return 0;
  }
  // 2. From here a task that wants the root waits for the release.
  auto [release, reserved] = reserveEnvRootForGC(taskDir);
  if (!reserved) {
    ++stats.skipped;
    return 0;
  }
  // Gives the reservation back on every return below. It holds a reference to release, so it must
  // not outlive that variable, and it is declared after the test so that a refused reservation is
  // not released.
  struct releaser {
    std::function<void()>& fn;
    ~releaser() {
      if (fn) fn();
    }
  } releaseOnExit{release};
  // 3. The record may have been rewritten between the decision and the
  // reservation.
  if (auto owner = gcTaskDirOwner(taskDir); !owner) {
    logger.Warn("gc: refusing to mutate task directory after ownership changed",
                {{"dir", taskDir}, {"error", owner.error()}});
    ++stats.skipped;
    return 0;
  }
  // 4.
  switch (action) {
    case gcAction::gcClean:
    case gcAction::gcOrphan: {
      auto [bytes, removed] = cleanTaskDir(taskDir);
      if (!removed) {
        ++stats.skipped;
        return 0;
      }
      // The conditional yields the counter itself, so the increment lands in cleaned or orphaned.
      ++(action == gcAction::gcClean ? stats.cleaned : stats.orphaned);
      stats.bytesReclaimed += bytes;
      return 1;
    }
    case gcAction::gcArtifacts:
    case gcAction::gcManagedArtifacts: {
      auto done = action == gcAction::gcArtifacts
                      ? cleanup::cleanTaskArtifacts(taskDir, cfg.GCArtifactPatterns, logger)
                      : cleanup::cleanManagedTaskArtifacts(taskDir, logger);
      // A root in which nothing was removed does not count as an artifact directory, so it cannot
      // trigger the cycle's summary line.
      if (done.count > 0) {
        ++stats.artifactDirs;
        stats.artifactRemoved += done.count;
        stats.bytesReclaimed += done.bytes;
        for (const auto& [label, n] : done.byLabel) stats.byPattern[label] += n;
      }
      // The root itself stays, so it counts as skipped whether or not artifacts were removed.
      ++stats.skipped;
      return 0;
    }
    default:
      ++stats.skipped;
      return 0;
  }
}

std::pair<int64_t, bool> Daemon::cleanTaskDir(const std::string& taskDir) {
  // Measured beforehand, as nothing is left to measure after the removal. The figure is used only
  // if that succeeds.
  const int64_t bytes = cleanup::dirSize(taskDir);
  // Read before the removal because the owner record lies inside the directory and its ids are
  // needed afterwards for the root's record. It also repeats the ownership check right before the
  // deletion.
  auto owner = gcTaskDirOwner(taskDir);
  if (!owner) {
    logger.Warn("gc: refusing to remove unowned task directory", {{"dir", taskDir}, {"error", owner.error()}});
    return {0, false};
  }
  if (auto st = platform::RemoveAll(taskDir); !st) {
    logger.Warn("gc: remove task dir failed", {{"dir", taskDir}, {"error", st.error()}});
    return {0, false};
  }
  logger.Info("gc: removed", {{"dir", taskDir}, {"bytes_reclaimed", bytes}});
  // Comes after the directory, so a failed removal keeps the record that belongs to it. Failing
  // here is only logged: the root is gone and its bytes still count.
  if (auto st = execenv::RemoveRootDirRecord(cfg.WorkspacesRoot, taskDir, owner->WorkspaceID, owner->TaskID); !st) {
    logger.Warn("gc: remove stable task root record failed", {{"dir", taskDir}, {"error", st.error()}});
  }
  return {bytes, true};
}

}  // namespace kelm::daemon
