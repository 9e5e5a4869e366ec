#pragma once
// `kelm daemon disk-usage`: how much disk the daemon's run directories take,
// per run or per workspace, and how much of it is rebuildable artifacts. It
// reads the file system directly (the daemon need not run) and talks to the
// server only for the status of each run's issue, and only with a saved
// token. The scan itself is daemon/cleanup/disk_usage.h; this file chooses
// what to scan, fills statuses, cuts lists and prints.
//
// All functions run on the command's thread; none keeps state.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "daemon/cleanup/disk_usage.h"

namespace kelm::cli {
class Command;
}

namespace kelm::daemon {

// The command's help texts and its six flags.
inline constexpr const char* kDiskUsageShort = "Show daemon workspace disk usage by run or workspace";
extern const char* const kDiskUsageLong;
void addDaemonDiskUsageFlags(cli::Command& cmd);

// The run operation. Scope and argument refusals come before any file is
// read: inside a daemon-managed task "--all-profiles", "--workspaces-root"
// and "--profile" ("daemon disk-usage --X is not available inside a
// daemon-managed task"); "--by-workspace and --by-task are mutually
// exclusive"; "--top must be a non-negative integer"; "--all-profiles and
// --workspaces-root are mutually exclusive". Then "resolve workspaces root:
// %w", or the scan's error. Status lookup failures only print a warning.
Status runDaemonDiskUsage(cli::Command& cmd);

// ---- steps (tests call them) ----

// The in-task refusals above, in that order.
Status checkTaskDiskUsageScope(const std::string& profile, const std::string& workspacesRoot, bool allProfiles);
// Outside a task: resolveWorkspacesRootForProfile. Inside one: the trimmed
// KELM_TASK_WORKSPACES_ROOT, which must be set ("daemon-managed task
// requires the daemon-injected workspaces root in KELM_TASK_WORKSPACES_ROOT")
// and absolute ("KELM_TASK_WORKSPACES_ROOT must be an absolute path"),
// cleaned.
Result<std::string> resolveDiskUsageRoot(bool inTask, const std::string& profile, const std::string& flagValue);
// The default profile's root first (whether or not it exists), then each
// profile directory's root in name order that resolves, is an existing
// directory and is no root listed already. An unreadable home or profiles
// directory ends the list quietly.
std::vector<cleanup::DiskUsageRoot> enumerateDiskUsageRoots();
// A lookup through the server's batched issue check with the profile's saved
// token, or an empty function without a token or a usable server URL.
cleanup::ParentStatusLookup newParentStatusFetcher(cli::Command& cmd, const std::string& profile);
// Fills the report's statuses within the command-line request limit; a
// failure prints "warning: could not resolve issue statuses, STATUS column
// may be blank: %v" to err and keeps what was filled.
void fillDiskUsageParentStatuses(cli::Command& cmd, const std::string& profile, cleanup::DiskUsageReport* report,
                                 std::ostream& err);

// ---- the text report ----

// "59s", "1m 0s", "23h 59m", "1d 0h"; 0 or less is "0s".
std::string formatAge(int64_t seconds);
// Both non-empty and equal once made absolute (unchanged when that fails).
bool samePath(const std::string& a, const std::string& b);
// Directories inside the directories of root ("workspace/run"), ".repos"
// left out; unreadable levels count 0.
int64_t countDiskUsageTaskDirs(const std::string& root);

void printRepoCacheLine(std::ostream& w, const cleanup::DiskUsageReport& r);
void printDiskUsageTaskTable(std::ostream& w, const cleanup::DiskUsageReport& r);
void printDiskUsageWorkspaceTable(std::ostream& w, const cleanup::DiskUsageReport& r);
void printAggregateDiskUsage(std::ostream& w, bool byWorkspace, const cleanup::AggregateDiskUsageReport& r);

// Another profile's root that holds runs, and the command that shows it.
struct diskUsageProfileSuggestion {
  std::string Profile;  // empty: the default profile
  std::string Command;
  std::string Root;
  int64_t TaskCount = 0;
};
// The default root (when a named profile is shown) and the other profiles'
// roots with runs, never the scanned root; most runs first, then by profile
// name; at most 5. Profile names in commands are shell-quoted.
std::vector<diskUsageProfileSuggestion> diskUsageProfileSuggestions(const std::string& profile,
                                                                    const std::string& scannedRoot);
// The suggestions as a hint; nothing with --workspaces-root, inside a task
// or without suggestions.
void printDiskUsageOtherRootsHint(std::ostream& w, const std::string& profile, const std::string& workspacesRootFlag,
                                  bool inTask, const cleanup::DiskUsageReport& r);

}  // namespace kelm::daemon
