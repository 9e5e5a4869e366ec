/*
 * Measures the disk space of the task directories below one or more workspace roots, works out how
 * much of it is artifacts, and renders the result as JSON. ScanDiskUsage builds one row per task
 * and folds it into a workspace row and the report's totals; ScanDiskUsageRoots adds up several
 * such reports. Artifacts are recognized by the matcher the cleanup uses. Parent statuses are not
 * part of a scan: ResolveParentStatuses fills them in afterwards, through a lookup the caller
 * supplies.
 */
#include "daemon/cleanup/disk_usage.h"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "daemon/execenv/prepare/env_root.h"
#include "daemon/execenv/records/naming.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::cleanup {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kRepoCacheDir = ".repos";

double ratio(int64_t part, int64_t whole) {
  // An empty tree gives 0 here; dividing 0 by 0 would give NaN, which JSON cannot express.
  if (whole == 0) return 0;
  return static_cast<double>(part) / static_cast<double>(whole);
}

// The set is already in order, so the copy is sorted as well.
std::vector<std::string> sortedKeys(const std::set<std::string>& set) { return {set.begin(), set.end()}; }

// A directory's entry names in byte order; empty when it cannot be listed.
std::vector<std::string> usageSortedNames(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

// True when path is a directory itself, not a link to one.
bool isRealDir(const std::string& path) {
  auto st = platform::Lstat(path);
  return st && !st->IsSymlink() && st->IsDir();
}

int64_t wholeSecondsSince(SysTime now, SysTime t) {
  // The cast cuts towards zero, so 1.9 seconds become 1; a time later than now by a second or more
  // gives a negative age.
  return std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// fields in the output.
ordered_json taskJSON(const TaskDiskUsage& t) {
  ordered_json j;
  j["workspace_id"] = t.WorkspaceID;
  j["workspace_short"] = t.WorkspaceShort;
  j["task_short"] = t.TaskShort;
  j["path"] = t.Path;
  j["kind"] = t.Kind;
  // The key is left out when there is no parent, while parent_status is written even when empty.
  if (!t.ParentID.empty()) j["parent_id"] = t.ParentID;
  j["parent_status"] = t.ParentStatus;
  j["age_seconds"] = t.AgeSeconds;
  j["size_bytes"] = t.SizeBytes;
  j["artifact_size_bytes"] = t.ArtifactSizeBytes;
  return j;
}

ordered_json workspaceJSON(const WorkspaceDiskUsage& w) {
  ordered_json j;
  j["workspace_id"] = w.WorkspaceID;
  j["workspace_short"] = w.WorkspaceShort;
  j["task_count"] = w.TaskCount;
  j["size_bytes"] = w.SizeBytes;
  j["artifact_size_bytes"] = w.ArtifactSizeBytes;
  j["artifact_ratio"] = w.ArtifactRatio;
  j["oldest_age_seconds"] = w.OldestAgeSeconds;
  return j;
}

// Go writes a nil list as null and an empty one as []; the scan always
// makes its lists, so they are written as lists.
ordered_json stringList(const std::vector<std::string>& v) {
  ordered_json j = ordered_json::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}

ordered_json reportJSON(const DiskUsageReport& r, std::chrono::seconds utcOffset) {
  ordered_json j;
  j["workspaces_root"] = r.WorkspacesRoot;
  // The only place where the offset matters; ages and sizes do not depend on it.
  j["generated_at"] = FormatRFC3339Nano(r.GeneratedAt, utcOffset);
  j["artifact_patterns"] = stringList(r.ArtifactPatterns);
  j["managed_artifact_subpaths"] = stringList(r.ManagedArtifactSubpaths);
  // No rows: null, as a list the scan never appended to.
  ordered_json tasks = nullptr;
  // push_back on a null value turns it into an array, so the first row makes the list.
  for (const auto& t : r.Tasks) tasks.push_back(taskJSON(t));
  j["tasks"] = std::move(tasks);
  ordered_json workspaces = nullptr;
  for (const auto& w : r.Workspaces) workspaces.push_back(workspaceJSON(w));
  j["workspaces"] = std::move(workspaces);
  j["total_task_count"] = r.TotalTaskCount;
  j["total_workspace_count"] = r.TotalWorkspaceCount;
  j["total_size_bytes"] = r.TotalSizeBytes;
  j["total_artifact_size_bytes"] = r.TotalArtifactSizeBytes;
  j["total_artifact_ratio"] = r.TotalArtifactRatio;
  j["repo_cache_size_bytes"] = r.RepoCacheSizeBytes;
  j["repo_cache_count"] = r.RepoCacheCount;
  return j;
}

}  // namespace

ordered_json DiskUsageReportJSON(const DiskUsageReport& r, std::chrono::seconds utcOffset) {
  return reportJSON(r, utcOffset);
}

ordered_json AggregateDiskUsageReportJSON(const AggregateDiskUsageReport& r, std::chrono::seconds utcOffset) {
  ordered_json j;
  j["generated_at"] = FormatRFC3339Nano(r.GeneratedAt, utcOffset);
  j["artifact_patterns"] = stringList(r.ArtifactPatterns);
  j["managed_artifact_subpaths"] = stringList(r.ManagedArtifactSubpaths);
  // Starts as an array, so with no roots it is written as [], unlike the null for a report without
  // tasks.
  ordered_json roots = ordered_json::array();
  for (const auto& root : r.Roots) {
    ordered_json one;
    one["profile"] = root.Profile;
    one["report"] = reportJSON(root.Report, utcOffset);
    roots.push_back(std::move(one));
  }
  j["roots"] = std::move(roots);
  j["total_task_count"] = r.TotalTaskCount;
  j["total_workspace_count"] = r.TotalWorkspaceCount;
  j["total_size_bytes"] = r.TotalSizeBytes;
  j["total_artifact_size_bytes"] = r.TotalArtifactSizeBytes;
  j["total_artifact_ratio"] = r.TotalArtifactRatio;
  j["total_repo_cache_size_bytes"] = r.TotalRepoCacheSizeBytes;
  j["total_repo_cache_count"] = r.TotalRepoCacheCount;
  return j;
}

std::string ShortID(std::string_view id) { return execenv::shortID(id); }

// Picks the id field that belongs to the record's kind. A kind not listed here gives an empty
// string, and so does an id of blanks, which callers treat as no parent.
std::string parentIDForMeta(const execenv::GCMeta& m) {
  std::string_view id;
  if (m.Kind == execenv::kGCKindChat) {
    id = m.ChatSessionID;
  } else if (m.Kind == execenv::kGCKindIssue) {
    id = m.IssueID;
  } else if (m.Kind == execenv::kGCKindQuickCreate) {
    id = m.TaskID;
  } else if (m.Kind == execenv::kGCKindAutopilotRun) {
    id = m.AutopilotRunID;
  }
  // id is a view into m, so the trimmed text is copied before it is returned.
  return std::string(TrimSpace(id));
}

// Looks exactly two levels down, at cacheDir/workspace/mirror. The count is of mirror directories,
// not workspaces, and loose files at either level add nothing.
std::pair<int64_t, int64_t> repoCacheSize(const std::string& cacheDir) {
  int64_t bytes = 0;
  int64_t count = 0;
  for (const auto& ws : usageSortedNames(cacheDir)) {
    const std::string wsDir = platform::JoinPath({cacheDir, ws});
    if (!isRealDir(wsDir)) continue;
    for (const auto& mirror : usageSortedNames(wsDir)) {
      const std::string mirrorDir = platform::JoinPath({wsDir, mirror});
      if (!isRealDir(mirrorDir)) continue;
      ++count;
      bytes += dirSize(mirrorDir);
    }
  }
  return {bytes, count};
}

// Returns the total and the part of it that is artifacts, so the second is included in the first.
// With 1 byte of source, 15 in node_modules and 40 in .git the result is {56, 15}.
std::pair<int64_t, int64_t> taskSize(const std::string& path, const artifactMatcher& matcher) {
  if (path.empty()) return {0, 0};
  auto abs = platform::AbsPath(path);
  if (!abs) return {0, 0};
  int64_t total = 0;
  int64_t artifacts = 0;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    for (const auto& name : usageSortedNames(dir)) {
      const std::string p = platform::JoinPath({dir, name});
      auto st = platform::Lstat(p);
      if (!st || st->IsSymlink()) continue;
      if (st->IsRegular()) {
        total += st->size;
        continue;
      }
      if (!st->IsDir()) continue;
      // Tested before the matcher, so repository data counts in the total but not as artifacts,
      // just as the cleanup leaves it alone.
      if (name == ".git") {
        total += dirSize(p);
        continue;
      }
      // Paths are matched relative to the task directory, since managed sub-paths count only at
      // their place below it.
      if (matcher.matchDirectory(*abs, p, name).second) {
        const int64_t bytes = dirSize(p);
        total += bytes;
        artifacts += bytes;
        // dirSize has already covered the whole subtree; walking it too would count its files
        // twice.
        continue;
      }
      walk(p);
    }
  };
  // A task path that is missing, a file or a link gives {0, 0}.
  if (isRealDir(*abs)) walk(*abs);
  return {total, artifacts};
}

TaskDiskUsage buildTaskUsage(const std::string& path, const std::string& workspaceDirName,
                             const std::string& taskDirName, const artifactMatcher& matcher, SysTime now) {
  TaskDiskUsage t;
  // The directory name is the fallback, kept when none of the records below supplies an id.
  t.WorkspaceID = workspaceDirName;
  t.WorkspaceShort = ShortID(workspaceDirName);
  t.TaskShort = taskDirName;
  t.Path = path;
  t.Kind = "unknown";
  auto setWorkspace = [&t](std::string_view id) {
    std::string_view trimmed = TrimSpace(id);
    // A blank id must not overwrite one found earlier.
    if (trimmed.empty()) return;
    t.WorkspaceID = std::string(trimmed);
    t.WorkspaceShort = ShortID(trimmed);
  };
  // The order sets the precedence, since each later record overwrites the earlier: provenance,
  // then owner, then the GC metadata.
  if (auto prov = execenv::ReadManagedEnvProvenance(path)) setWorkspace(prov->WorkspaceID);
  if (auto owner = execenv::ReadEnvRootOwner(path)) setWorkspace(owner->WorkspaceID);
  auto meta = execenv::ReadGCMeta(path);
  if (meta) {
    setWorkspace(meta->WorkspaceID);
    t.Kind = meta->Kind;
    t.ParentID = parentIDForMeta(*meta);
    // A default time means no completion was recorded; the age then comes from the metadata file's
    // modification time. Without readable metadata, the directory's own time is used and the kind
    // stays "unknown".
    if (meta->CompletedAt != SysTime{}) {
      t.AgeSeconds = wholeSecondsSince(now, meta->CompletedAt);
    } else if (auto st = platform::Lstat(platform::JoinPath({path, execenv::kGCMetaFile}))) {
      t.AgeSeconds = wholeSecondsSince(now, st->mtime);
    }
  } else if (auto st = platform::Lstat(path)) {
    t.AgeSeconds = wholeSecondsSince(now, st->mtime);
  }
  std::tie(t.SizeBytes, t.ArtifactSizeBytes) = taskSize(path, matcher);
  return t;
}

Result<DiskUsageReport> ScanDiskUsage(const std::string& root, const std::vector<std::string>& patterns,
                                      Clock& clock) {
  DiskUsageReport r;
  r.WorkspacesRoot = root;
  // Read once, so all ages in the report are measured from the same moment.
  const SysTime now = clock.Now();
  r.GeneratedAt = now;
  if (root.empty()) return Fail(Errorf("disk-usage: workspaces root is required"));
  const artifactMatcher matcher = newArtifactMatcher(patterns);
  r.ArtifactPatterns = sortedKeys(matcher.patterns());
  r.ManagedArtifactSubpaths = matcher.managedSubpaths();

  auto names = platform::ReadDirNames(root);
  if (!names) {
    // A root that does not exist yet is an empty report, not an error; time, patterns and
    // sub-paths are already filled in by now.
    if (platform::IsNotExist(names.error())) return r;
    return Fail(Wrap(names.error(), "disk-usage: read workspaces root"));
  }
  // Keyed by the workspace id found for each task, not by directory name, so tasks from two
  // directories that record the same id share a row.
  std::map<std::string, WorkspaceDiskUsage> workspaces;
  for (const auto& name : *names) {
    const std::string wsDir = platform::JoinPath({root, name});
    if (!isRealDir(wsDir)) continue;
    // Must come before the test for a leading dot, which would skip the cache. Its size is
    // reported separately and is not part of TotalSizeBytes.
    if (name == kRepoCacheDir) {
      std::tie(r.RepoCacheSizeBytes, r.RepoCacheCount) = repoCacheSize(wsDir);
      continue;
    }
    if (name.starts_with('.')) continue;
    auto tasks = platform::ReadDirNames(wsDir);
    // A workspace directory that cannot be listed is passed over, so it does not fail the whole
    // scan.
    if (!tasks) continue;
    for (const auto& taskName : *tasks) {
      const std::string taskDir = platform::JoinPath({wsDir, taskName});
      if (!isRealDir(taskDir)) continue;
      TaskDiskUsage t = buildTaskUsage(taskDir, name, taskName, matcher, now);
      r.TotalSizeBytes += t.SizeBytes;
      r.TotalArtifactSizeBytes += t.ArtifactSizeBytes;
      auto [it, added] = workspaces.try_emplace(t.WorkspaceID);
      WorkspaceDiskUsage& w = it->second;
      // Only the first task of a workspace sets the row's ids; later ones just add to its sums.
      if (added) {
        w.WorkspaceID = t.WorkspaceID;
        w.WorkspaceShort = t.WorkspaceShort;
      }
      ++w.TaskCount;
      w.SizeBytes += t.SizeBytes;
      w.ArtifactSizeBytes += t.ArtifactSizeBytes;
      w.OldestAgeSeconds = std::max(w.OldestAgeSeconds, t.AgeSeconds);
      // Comes last because it moves t away, and the lines above still read it.
      r.Tasks.push_back(std::move(t));
    }
  }
  // Largest first; tasks of equal size keep the order in which the directories were listed.
  std::stable_sort(r.Tasks.begin(), r.Tasks.end(),
                   [](const TaskDiskUsage& a, const TaskDiskUsage& b) { return a.SizeBytes > b.SizeBytes; });
  for (auto& [id, w] : workspaces) {
    w.ArtifactRatio = ratio(w.ArtifactSizeBytes, w.SizeBytes);
    r.Workspaces.push_back(std::move(w));
  }
  // Equal sizes stay in order of workspace id, the order in which the map handed them over.
  std::stable_sort(r.Workspaces.begin(), r.Workspaces.end(),
                   [](const WorkspaceDiskUsage& a, const WorkspaceDiskUsage& b) { return a.SizeBytes > b.SizeBytes; });
  r.TotalTaskCount = static_cast<int64_t>(r.Tasks.size());
  // Rows exist only for workspaces with at least one task, so empty workspace directories are not
  // counted.
  r.TotalWorkspaceCount = static_cast<int64_t>(r.Workspaces.size());
  r.TotalArtifactRatio = ratio(r.TotalArtifactSizeBytes, r.TotalSizeBytes);
  return r;
}

// Stops at the first root that fails. If partial is given, it then receives the sums and reports
// of the roots before that one; the total ratio is worked out only on success.
Result<AggregateDiskUsageReport> ScanDiskUsageRoots(const std::vector<DiskUsageRoot>& roots,
                                                    const std::vector<std::string>& patterns, Clock& clock,
                                                    AggregateDiskUsageReport* partial) {
  AggregateDiskUsageReport agg;
  agg.GeneratedAt = clock.Now();
  // Used only to report the patterns and sub-paths; each ScanDiskUsage call builds its own matcher
  // from the same list.
  const artifactMatcher matcher = newArtifactMatcher(patterns);
  agg.ArtifactPatterns = sortedKeys(matcher.patterns());
  agg.ManagedArtifactSubpaths = matcher.managedSubpaths();
  for (const auto& root : roots) {
    auto report = ScanDiskUsage(root.Root, patterns, clock);
    if (!report) {
      if (partial != nullptr) *partial = std::move(agg);
      return Fail(report.error());
    }
    agg.TotalTaskCount += report->TotalTaskCount;
    // A plain sum, so a workspace id present under two roots counts twice.
    agg.TotalWorkspaceCount += report->TotalWorkspaceCount;
    agg.TotalSizeBytes += report->TotalSizeBytes;
    agg.TotalArtifactSizeBytes += report->TotalArtifactSizeBytes;
    agg.TotalRepoCacheSizeBytes += report->RepoCacheSizeBytes;
    agg.TotalRepoCacheCount += report->RepoCacheCount;
    // Moves the report away, so the sums above have to be taken first.
    agg.Roots.push_back({root.Profile, std::move(*report)});
  }
  // Taken from the summed bytes, not averaged over roots: 10 of 20 bytes and 0 of 180 give 0.05,
  // not 0.25.
  agg.TotalArtifactRatio = ratio(agg.TotalArtifactSizeBytes, agg.TotalSizeBytes);
  return agg;
}

// Works in three passes: collect the issue ids, look them up in batches, write the answers back to
// the rows. A failed batch does not stop the others, so the report may be partly filled in even
// when an error is returned; that error is the first one met.
Error ResolveParentStatuses(const Context& ctx, DiskUsageReport* report, const ParentStatusLookup& lookup) {
  if (report == nullptr || !lookup) return {};
  // Distinct ids per workspace, in order of first appearance.
  std::map<std::string, std::vector<std::string>> ids;
  std::map<std::string, std::set<std::string>> seen;
  for (const auto& t : report->Tasks) {
    if (t.Kind != execenv::kGCKindIssue || t.ParentID.empty()) continue;
    // insert tells whether the id is new, so parents A, B, A are asked for as A, B.
    if (seen[t.WorkspaceID].insert(t.ParentID).second) ids[t.WorkspaceID].push_back(t.ParentID);
  }
  if (ids.empty()) return {};
  Error first;
  std::map<std::string, std::map<std::string, std::string>> statuses;
  for (const auto& [ws, list] : ids) {
    // With a batch of 100, for example, 250 ids would go out as 0 to 99, 100 to 199 and 200 to
    // 249; min cuts the last slice short.
    for (size_t start = 0; start < list.size(); start += kParentStatusBatch) {
      const size_t end = std::min(list.size(), start + kParentStatusBatch);
      std::vector<std::string> slice(list.begin() + static_cast<std::ptrdiff_t>(start),
                                     list.begin() + static_cast<std::ptrdiff_t>(end));
      auto got = lookup(ctx, ws, slice);
      if (!got) {
        if (!first) first = got.error();
        continue;
      }
      auto& into = statuses[ws];
      for (auto& [id, status] : *got) into[id] = std::move(status);
    }
  }
  for (auto& t : report->Tasks) {
    if (t.Kind != execenv::kGCKindIssue || t.ParentID.empty()) continue;
    auto ws = statuses.find(t.WorkspaceID);
    if (ws == statuses.end()) continue;
    // A row whose id got no answer keeps the status it had.
    if (auto it = ws->second.find(t.ParentID); it != ws->second.end()) t.ParentStatus = it->second;
  }
  return first;
}

}  // namespace kelm::daemon::cleanup
