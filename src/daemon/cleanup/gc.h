#pragma once
// The garbage collector's vocabulary and its daemon-free steps.
//
// The collector itself (Daemon::gcLoop and the methods it calls, in gc.cpp
// and repo_maintenance.cpp of this folder) decides, once per cycle, what of
// the workspaces root can go: whole task environment roots, their
// rebuildable artifacts, idle repository mirrors, stale stores and temporary
// directories. This header holds what those methods share and what needs no
// daemon: the action codes, the per-cycle counters, the server-status rules
// and the git plumbing of repository maintenance. Everything here keeps no
// state and is safe for concurrent use.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/records/root_records.h"
#include "platform/process.h"

namespace kelm::daemon::cleanup {

// What a decision does to one environment root.
enum class gcAction : int {
  gcKeep = 0,              // nothing; counts as skipped
  gcClean = 1,             // the whole root goes; counts as cleaned
  gcOrphan = 2,            // the whole root goes; counts as orphaned
  gcArtifacts = 3,         // pattern and managed artifacts go; the root stays
  gcManagedArtifacts = 4,  // only the managed sub-paths go; the root stays
};

// The counters of one cycle; made empty at its start, logged at its end.
struct gcStats {
  int64_t cleaned = 0;
  int64_t orphaned = 0;
  int64_t skipped = 0;
  int64_t artifactDirs = 0;     // roots in which artifacts were removed
  int64_t artifactRemoved = 0;  // artifact directories removed
  int64_t storesReclaimed = 0;  // Codex session stores
  int64_t hermesMemoryStoresReclaimed = 0;
  int64_t hermesSessionStoresReclaimed = 0;
  int64_t repoCachesReclaimed = 0;
  int64_t taskTempDirsReclaimed = 0;
  int64_t taskRootIndexEntriesReclaimed = 0;
  int64_t bytesReclaimed = 0;
  std::map<std::string, int64_t> byPattern;  // artifact label -> directories removed

  // Whether the cycle reclaimed anything worth the summary line.
  bool reclaimedAnything() const;
  // The fields of "gc: cycle complete", in their fixed order.
  LogFields summaryFields() const;
};

// An issue root waiting for its workspace's batched server check.
struct issueGCCandidate {
  std::string taskDir;
  execenv::GCMeta meta;
};

// How the server's answer about an issue reads: finished, and whether its
// state is one the collector knows (only a known state lets the
// completed-task TTL remove a root whose issue is still open). A category
// of the issue-status categories ("unstarted", "started", "done",
// "closed") decides alone; otherwise the status does.
struct issueLifecycle {
  bool finished = false;
  bool known = false;
};
issueLifecycle issueGCLifecycle(std::string_view status, std::string_view category);
bool isKnownIssueStatus(std::string_view status);
// "failed", "skipped", "completed", "issue_created".
bool isAutopilotRunTerminal(std::string_view status);
// "failed", "cancelled", "completed".
bool isAgentTaskTerminal(std::string_view status);

// A time of the server's answers. Empty text is the zero time (none, which
// the rules read as very old); text that is not RFC 3339 is an error, so a
// garbled answer keeps the root like any failed check. The offset of the
// text is kept for printing.
struct serverTime {
  SysTime at{};
  std::chrono::seconds offset{0};
  bool zero = true;
};
Result<serverTime> parseServerTime(std::string_view text);
// RFC 3339 with whole seconds in the time's own zone; the zero time prints
// as "0001-01-01T00:00:00Z".
std::string formatGCTime(const serverTime& t);
// d rounded to whole hours, halves away from zero.
Duration roundToHour(Duration d);

// now minus the modification time of <taskDir>/.gc_meta.json (not
// following a link); none when it cannot be examined.
std::optional<Duration> gcMetaFileAge(const std::string& taskDir, TimePoint now);

// A list as "[a b c]" and a counter map as "map[a:1 b:2]" (keys in byte
// order), the text forms the log shows.
std::string formatList(const std::vector<std::string>& items);
std::string formatCountMap(const std::map<std::string, int64_t>& counts);

// Whether err is the server's "not found" answer (HTTP 404): it does not
// know the object, or no longer grants access to it.
bool isAccessNotFound(const Error& err);

// ---- repository maintenance plumbing ----

// The file whose presence says that stale branches were deleted and git's
// heavy housekeeping has not completed since.
inline constexpr std::string_view kRepoMaintenancePendingFile = ".kelm-maintenance-pending";
// Each maintenance command's own limit, below the maintenance context.
inline constexpr Duration kRepoGitCommandLimit = std::chrono::seconds(30);
inline constexpr Duration kRepoGitGCLimit = std::chrono::seconds(600);

// A directory (never a link) holding entries "HEAD" and "objects".
bool isBareRepo(const std::string& path);

// The command "git -C <mirror> <args...>", not started: the daemon's own
// environment, working directory the root of the temporary directory's
// volume (platform::TempDirVolumeRoot).
std::unique_ptr<platform::Cmd> newRepoGitCommand(const std::string& mirror, const std::vector<std::string>& args);
// Runs "git -C <mirror> <args...>" in the daemon's own environment as one
// killable process tree under a child context with limit; standard output
// and error together, trimmed. A command stopped by the limit reports "git
// command timed out after <limit>: …" (errors.Is finds the deadline).
std::pair<std::string, Error> runGitCommandContext(const Context& ctx, const std::string& mirror, Duration limit,
                                                   const std::vector<std::string>& args);
// runGitCommandContext with the 30 s limit.
std::pair<std::string, Error> runGitGCCommandContext(const Context& ctx, const std::string& mirror,
                                                     const std::vector<std::string>& args);

// The linked worktrees of a mirror ("worktree list --porcelain" entries not
// marked "bare").
Result<int> linkedWorktreeCountContext(const Context& ctx, const std::string& mirror);
// The agent branches ("agent/…") checked out in the mirror's worktrees.
Result<std::set<std::string>> agentWorktreeBranchesContext(const Context& ctx, const std::string& mirror);
// Every local branch below refs/heads/agent/, short names, in git's order.
Result<std::vector<std::string>> listAgentBranchesContext(const Context& ctx, const std::string& mirror);

// The lock files present in a mirror: "gc.pid" and "packed-refs.lock" when
// each is a regular file, then every "*.lock" found below "refs", "logs/
// refs", "objects/info" and "objects/pack" (links neither entered nor
// collected; unreadable parts passed over).
std::vector<std::string> repoMaintenanceLockPaths(const std::string& mirror);
using repoMaintenanceLockSnapshot = std::set<std::string>;
repoMaintenanceLockSnapshot snapshotRepoMaintenanceLocks(const std::string& mirror);
// Removes the lock files that are not in snapshot (left by an interrupted
// command); lock files that were there before are never touched, and a
// path that does not stay inside the mirror is refused.
void cleanupNewRepoMaintenanceLocks(const std::string& mirror, const repoMaintenanceLockSnapshot& snapshot,
                                    const Logger& logger);

}  // namespace kelm::daemon::cleanup
