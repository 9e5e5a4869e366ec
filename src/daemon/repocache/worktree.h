#pragma once
// Task checkouts: the request and answer of a checkout made from a bare
// mirror (Cache::CreateWorktreeContext, cache.h), and the pure rules the
// checkout steps share.
//
// A checkout lives at "<work dir>/<repoNameFromURL of the URL>" and is one
// of: a linked worktree of the mirror (the default), or an isolated clone
// with a ".git" directory of its own, marked "kelm.checkout-mode=isolated".
// A later request for the same path keeps the checkout when it is on the
// task's branch or holds local work, and otherwise resets it onto a fresh
// task branch.
//
// All functions here are pure (or only read the file system) and safe for
// concurrent use.

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace kelm::daemon::repocache {

// One checkout request.
struct WorktreeParams {
  std::string WorkspaceID;  // the workspace whose mirror is used
  std::string RepoURL;      // the repository URL as the workspace lists it
  std::string WorkDir;      // the task's work directory (absolute); the checkout is a direct child
  std::string Ref;          // requested base (branch, tag, revision); empty: the mirror's default branch
  std::string AgentName;    // readable part of the task branch
  std::string TaskID;       // task part of the task branch
  bool CoAuthoredByEnabled = false;  // used when the workspace's state file says nothing
  // Longest wait for the repository lock; 0 or less waits as long as the
  // context lives.
  Duration LockWaitTimeout{0};
  // Longest the fetch of the mirror may take, on the cache's clock; 0 or
  // less: only the git commands' own limit. A fetch cut at this bound is a
  // failed fetch: its git commands are ended, and the checkout goes on with
  // the mirror as it is.
  Duration FetchTimeout{0};
  // When the checkout was first asked for (the client's first attempt, on
  // the cache's clock); unset: the checkout always fetches. A fetch of the
  // mirror that began at or after it and succeeded stands for this
  // checkout's own, and so does one that failed at or after it with a bound
  // no shorter than FetchTimeout: its server was tried while this checkout
  // waited, for as long as this checkout could try it, and trying again
  // would only spend the client's bound.
  std::optional<TimePoint> AskedAt;
  bool IsolatedGitMetadata = false;  // ask for an isolated clone
  bool Fresh = false;                // replace an existing checkout even when it would be kept
};

// One checkout's answer, also the JSON answer of the daemon's checkout route.
struct WorktreeResult {
  std::string Path;        // the checkout directory
  std::string BranchName;  // its branch (a kept checkout: the current one, empty when detached)
  std::string Kept;        // "task_branch" or "local_work" for a kept checkout, else empty
  int UncommittedFiles = 0;  // changed and untracked files of a kept checkout
  int UnpushedCommits = 0;   // commits of a kept checkout no remote-tracking ref contains
  // Why the mirror could not be refreshed for this checkout, when it could
  // not: the checkout was made from the mirror as it was and may be stale.
  std::string FetchError;

  friend bool operator==(const WorktreeResult&, const WorktreeResult&) = default;
};

// The JSON object {"path","branch_name","kept","uncommitted_files",
// "unpushed_commits","fetch_error"} in that order; "kept" and "fetch_error"
// are left out when empty and each count when 0.
std::string WorktreeResultJSON(const WorktreeResult& r);

inline constexpr std::string_view kKeepTaskBranch = "task_branch";
inline constexpr std::string_view kKeepLocalWork = "local_work";

// The task branch: "agent/<sanitizeName(agent)>/<taskKey(task id)>".
std::string taskBranchName(std::string_view agentName, std::string_view taskID);

// Why an inspected existing checkout is left alone: "task_branch" when its
// branch is a task branch of taskBranch, else "local_work" when it has an
// uncommitted file or an unpushed commit, else empty.
std::string keepReason(const WorktreeResult& inspected, std::string_view taskBranch);

// True when current is taskBranch, or taskBranch followed by "-" and one or
// more decimal digits (the suffix a branch collision adds).
bool isTaskBranch(std::string_view current, std::string_view taskBranch);

// True when git refused because the branch exists: the error's text,
// lower-cased, contains "a branch named".
bool isBranchCollisionError(std::string_view errorText);

// True when path is a directory (not a link) whose ".git" exists and is not
// a directory (a linked worktree's pointer file). Links are not followed.
bool isGitWorktree(const std::string& path);

// Whether a and b name the same place: each made absolute, links resolved
// and cleaned, each step skipped when it fails; then compared byte for byte.
bool sameResolvedPath(const std::string& a, const std::string& b);

}  // namespace kelm::daemon::repocache
