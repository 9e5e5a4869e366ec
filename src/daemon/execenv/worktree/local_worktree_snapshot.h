#pragma once
// Preparing a local-directory task's worktree: the user's working directory
// is photographed as a commit (the user-state snapshot) through a private
// index, so the user's own index, working tree and branch stay untouched;
// the worktree is added on the planned task branch and what differs between
// the branch's starting point and the snapshot is replayed into it; a
// baseline commit then marks where the agent's own work begins.
//
// Callers hold the repository's git-root lock (PrepareLocalWorktree takes
// it). All calls block while git runs; a logger may be null.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/worktree/local_worktree_branch.h"
#include "platform/path_rules.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kSnapshotIndexFile = ".kelm-snapshot-index";
inline constexpr int kUntrackedReplayFileLimit = 2000;
inline constexpr std::int64_t kUntrackedReplayByteLimit = std::int64_t(200) << 20;

// The top level of the repository holding dir ("rev-parse --show-toplevel"),
// links resolved and cleaned. Error: "execenv: local_directory %q is not a
// git repository, but its project resource is set to
// execution_mode=worktree; …".
Result<std::string> resolveGitRoot(const std::string& dir);

// The path of the local directory local relative to its repository's top
// level root under rules ("." for the top level itself). Errors:
// "execenv: locate %q inside repo %q: …" when there is none (another
// volume), "execenv: %q is not inside its repository root %q" when it
// climbs out of root: ".." alone or followed by a separator of rules ("../"
// and, on Windows, "..\").
Result<std::string> localDirWithinRoot(const platform::PathRules& rules, const std::string& root,
                                       const std::string& local);

// A path with a ".agent_context" or ".kelm" segment ("\" read as "/"): the
// daemon's own files in a work directory, never carried into a worktree.
bool isKelmSidecarPath(std::string_view path);

// Refuses a repository whose untracked files (not ignored, sidecars left
// out) cannot all be carried over: symbolic links (each warned about) and
// regular files past 2000 files or 200 MiB in total. Directories and special
// files are passed over. Errors: "execenv: could not list the untracked
// files in %q: …", "execenv: cannot replay every untracked file from %q
// into a task worktree (%d left over; …)".
Status checkUntrackedReplayable(const std::string& gitRoot, const Logger* logger);

// Copies the repository's index to index (copyFileFunc); whether it worked.
bool seedSnapshotIndex(const std::string& gitRoot, const std::string& index);

// The snapshot commit of the user's working directory (parent head) built in
// envRoot/.kelm-snapshot-index, which never outlives the call. A seeded
// index git cannot use is rebuilt from head once. Errors: "execenv: user
// snapshot requires an env root to build its index in", "clear snapshot
// index: …", "git add: <output>: …", "git read-tree: <output>: …", "git
// write-tree: …", "git commit-tree: …".
Result<std::string> captureUserSnapshot(const std::string& gitRoot, const std::string& envRoot,
                                        const std::string& head, const Logger* logger);

// Replays into the worktree at path what differs between the plan's
// starting point (its base, or its prior record when continued) and
// snapshot, as uncommitted changes. Conflicts on a continued plan are kept
// for the agent and returned; anywhere else they fail after the worktree is
// restored. Errors: "execenv: no baseline to replay the local directory
// against for branch %s", "execenv: could not describe your local edits …",
// "execenv: could not replay your local edits …".
Result<std::vector<std::string>> replayUserState(const std::string& path, const std::string& snapshot,
                                                 const Logger* logger, const taskBranchPlan& plan);

// The unmerged paths in dir, in git's order.
Result<std::vector<std::string>> unmergedPaths(const std::string& dir);

// "cherry-pick --quit", "reset --hard HEAD", "clean -fdq", each whatever the
// others did; failures are only logged.
void abortCherryPick(const std::string& dir, const Logger* logger);

// Commits the replayed state with the message for (continued, dirty) (an
// empty commit only when clean) and returns the new HEAD. Errors:
// commitEverything's, "resolve baseline commit: …".
Result<std::string> commitBaseline(const std::string& path, bool continued, bool dirty);

}  // namespace kelm::daemon::execenv
