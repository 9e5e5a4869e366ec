#pragma once
// The disk-usage report of a workspaces root: how much the task environment
// roots take, how much of it is rebuildable artifacts the garbage collector
// would remove, and how large the repository cache is (counted apart from
// the totals). Computed on demand in the command-line process, without the
// daemon; the scan reads only the disk and the roots' records and changes
// nothing. Records are files anyone may have edited: they are read with a
// bound, and one that cannot be read or decoded is passed over.
//
// Layout scanned: "<root>/<workspace dir>/<task dir>", plus "<root>/.repos"
// (the repository cache, "<ws>/<mirror>" below it); other entries of the
// root beginning with "." are not workspaces. Links are never followed.
//
// The functions keep no state; a report is a plain value.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "daemon/cleanup/artifacts.h"
#include "daemon/execenv/records/root_records.h"

namespace kelm::daemon::cleanup {

struct TaskDiskUsage {
  std::string WorkspaceID;
  std::string WorkspaceShort;
  std::string TaskShort;  // the task directory's name, whole
  std::string Path;
  std::string Kind;       // the record's kind, "unknown" without a readable record
  std::string ParentID;   // left out of JSON when empty
  std::string ParentStatus;
  int64_t AgeSeconds = 0;
  int64_t SizeBytes = 0;
  int64_t ArtifactSizeBytes = 0;
};

struct WorkspaceDiskUsage {
  std::string WorkspaceID;
  std::string WorkspaceShort;
  int64_t TaskCount = 0;
  int64_t SizeBytes = 0;
  int64_t ArtifactSizeBytes = 0;
  double ArtifactRatio = 0;
  int64_t OldestAgeSeconds = 0;
};

struct DiskUsageReport {
  std::string WorkspacesRoot;
  SysTime GeneratedAt{};
  std::vector<std::string> ArtifactPatterns;
  std::vector<std::string> ManagedArtifactSubpaths;
  std::vector<TaskDiskUsage> Tasks;            // largest first
  std::vector<WorkspaceDiskUsage> Workspaces;  // largest first
  int64_t TotalTaskCount = 0;
  int64_t TotalWorkspaceCount = 0;
  int64_t TotalSizeBytes = 0;
  int64_t TotalArtifactSizeBytes = 0;
  double TotalArtifactRatio = 0;
  int64_t RepoCacheSizeBytes = 0;  // not part of the totals
  int64_t RepoCacheCount = 0;
};

// One root of several: Profile is empty for the default profile.
struct RootDiskUsage {
  std::string Profile;
  DiskUsageReport Report;
};

struct AggregateDiskUsageReport {
  SysTime GeneratedAt{};
  std::vector<std::string> ArtifactPatterns;
  std::vector<std::string> ManagedArtifactSubpaths;
  std::vector<RootDiskUsage> Roots;  // in the order given
  int64_t TotalTaskCount = 0;
  int64_t TotalWorkspaceCount = 0;
  int64_t TotalSizeBytes = 0;
  int64_t TotalArtifactSizeBytes = 0;
  double TotalArtifactRatio = 0;
  int64_t TotalRepoCacheSizeBytes = 0;
  int64_t TotalRepoCacheCount = 0;
};

// An input of ScanDiskUsageRoots.
struct DiskUsageRoot {
  std::string Profile;
  std::string Root;
};

// A report as JSON: members in declared order with snake_case keys,
// "parent_id" left out when empty, empty "tasks" and "workspaces" as null.
// generated_at is RFC 3339 with up to nine fractional digits, at utcOffset
// (0: "Z").
nlohmann::ordered_json DiskUsageReportJSON(const DiskUsageReport& r,
                                           std::chrono::seconds utcOffset = std::chrono::seconds{0});
nlohmann::ordered_json AggregateDiskUsageReportJSON(const AggregateDiskUsageReport& r,
                                                    std::chrono::seconds utcOffset = std::chrono::seconds{0});

// Scans one workspaces root with the artifact patterns (and the managed
// sub-paths); ages and generated_at from clock. Errors: "disk-usage:
// workspaces root is required" for an empty root, "disk-usage: read
// workspaces root: %w" when it exists but cannot be listed. A missing root
// gives an empty report and no error.
Result<DiskUsageReport> ScanDiskUsage(const std::string& root, const std::vector<std::string>& patterns,
                                      Clock& clock = RealClock());

// One ScanDiskUsage per root, in order, summed. The first failing root ends
// the scan: its error, with the aggregate as far as built in partial (when
// given).
Result<AggregateDiskUsageReport> ScanDiskUsageRoots(const std::vector<DiskUsageRoot>& roots,
                                                    const std::vector<std::string>& patterns,
                                                    Clock& clock = RealClock(),
                                                    AggregateDiskUsageReport* partial = nullptr);

// Asks the statuses of a workspace's issues: issue id -> status.
using ParentStatusLookup = std::function<Result<std::map<std::string, std::string>>(
    const Context& ctx, const std::string& workspaceID, const std::vector<std::string>& issueIDs)>;
// The most issue ids one lookup is asked about.
inline constexpr size_t kParentStatusBatch = 500;

// Fills ParentStatus of the issue rows with a parent id, asking lookup once
// per workspace and slice of at most kParentStatusBatch distinct ids (in
// order of first appearance). A failing slice does not stop the others; the
// first error is returned. Other rows keep an empty status. Nothing for a
// null report or an empty lookup.
Error ResolveParentStatuses(const Context& ctx, DiskUsageReport* report, const ParentStatusLookup& lookup);

// id without "-", cut to its first 8 characters.
std::string ShortID(std::string_view id);

// ---- steps (package-private; tests call them) ----

// Bytes and number of the mirrors below a repository cache directory
// (directories two levels below it).
std::pair<int64_t, int64_t> repoCacheSize(const std::string& cacheDir);
// The trimmed id of what the record's task served: chat session, issue,
// quick-create task or autopilot run by kind; empty for another kind.
std::string parentIDForMeta(const execenv::GCMeta& m);
// One task directory's row; ages against now.
TaskDiskUsage buildTaskUsage(const std::string& path, const std::string& workspaceDirName,
                             const std::string& taskDirName, const artifactMatcher& matcher, SysTime now);
// (total, artifact) bytes of a task directory: ".git" counts in the total
// only and is not entered; a matched artifact counts in both and is not
// entered; links count nowhere.
std::pair<int64_t, int64_t> taskSize(const std::string& path, const artifactMatcher& matcher);

}  // namespace kelm::daemon::cleanup
