#pragma once
// The git worktree of a local-directory task in worktree mode: the agent
// works on a task branch in a private worktree of the user's repository,
// placed in the task's environment root, instead of in the user's directory.
// The user's uncommitted state is carried in when the worktree is prepared
// (local_worktree_snapshot.h) and the result is delivered back as commits on
// the task branch by Finalize; the branch plan and branch records are in
// local_worktree_branch.h.
//
// The records are plain values; a LocalWorktree is owned by one
// Environment and used by its task's thread only (requires external
// synchronisation). A record with an empty Path stands for no worktree:
// Finalize, Discard and AbortWithReason then do nothing.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/log.h"

namespace kelm::daemon::execenv {

// The input of PrepareLocalWorktree. The task runner gives LocalPath;
// Prepare fills the rest. JSON: every member by its field name, in this
// order, always written.
struct LocalWorktreeParams {
  std::string LocalPath;  // the user's local directory
  std::string EnvRoot;    // the task's claimed environment root
  std::string AgentName;
  std::string TaskID;
  std::string ConversationKey;  // readable key of the conversation
  std::string WorkspaceID;
  std::string AgentID;
  std::string ConversationID;
  friend bool operator==(const LocalWorktreeParams&, const LocalWorktreeParams&) = default;
};

// The conversation a worktree works for; empty on a plain task branch.
struct branchOwner {
  std::string WorkspaceID;
  std::string AgentID;
  std::string ConversationID;
  friend bool operator==(const branchOwner&, const branchOwner&) = default;

  // All three ids are known.
  bool valid() const { return !WorkspaceID.empty() && !AgentID.empty() && !ConversationID.empty(); }
  // The first 12 lower-case hex digits of SHA-256 over the three ids joined
  // by zero bytes: a short, stable name suffix for this conversation.
  std::string fingerprint() const;
};

// What Finalize delivered. Branch is empty when delivery was refused or an
// unused created branch was dropped; PreservedPath names the worktree left
// in place because of an error.
struct LocalWorktreeOutcome {
  std::string Branch;
  bool AutoCommitted = false;
  std::string PreservedPath;
};

// One task's worktree. JSON (the only form that crosses processes), every
// member always written, in this order: "GitRoot", "Path", "WorkDir",
// "Branch", "BaseCommit", "DirtyBaseCaptured", "Continued",
// "ReplayConflicts" (null when none), "created_branch", "user_state",
// "prior_state", "owner" {"WorkspaceID","AgentID","ConversationID"},
// "tracks_state", "snapshot_pending". The reason a worktree must not be
// delivered (aborted) is never carried.
struct LocalWorktree {
  std::string GitRoot;  // the user's repository, links resolved
  std::string Path;     // the worktree directory: "worktree" in the root
  std::string WorkDir;  // where the agent works inside Path
  std::string Branch;
  std::string BaseCommit;
  bool DirtyBaseCaptured = false;
  bool Continued = false;
  std::vector<std::string> ReplayConflicts;

  // Bookkeeping that finalising the worktree needs.
  bool createdBranch = false;
  std::string userState;
  branchOwner owner;
  bool tracksState = false;
  std::string priorState;
  bool snapshotPending = false;
  Error aborted;

  // Forbids delivery: the first non-empty reason is kept, later ones are
  // ignored. Takes no lock (the task runner calls it before Finalize).
  void AbortWithReason(Error reason);

  // Removes the worktree after a failed preparation, before any agent ran:
  // under the git-root lock the directory is removed and a branch this
  // preparation created is dropped with its record. Never fails: without the
  // lock it only warns ("execenv: could not lock the repository to discard
  // the task worktree") and leaves everything in place.
  void Discard(const Logger* logger);

  // Delivers the run (see LocalWorktreeOutcome). Under the git-root lock:
  // refuses an aborted worktree or one with unmerged paths; commits what the
  // agent left uncommitted ("chore(agent): uncommitted changes from task",
  // hooks not run); checks that a tracked branch was delivered onto itself
  // and still contains the turn's base; records the branch; removes the
  // worktree directory; drops a branch this turn created that got no work.
  // Every error names the branch and the preserved worktree, which is never
  // removed on a refusal or failure.
  // The outcome is meaningful with and without the error.
  std::pair<LocalWorktreeOutcome, Error> Finalize(const Logger* logger);
};

// A tracked branch's proof that the run delivered onto itself (tip is the
// branch's tip) without dropping the turn's BaseCommit; any other branch
// passes. Errors: "the task worktree has no resolvable HEAD", "resolve
// branch %s: …", "the worktree delivered %s while branch %s points at %s,
// …", "branch %s has no commit of this task's own to prove it by", "the
// delivered commit %s no longer contains %s, …".
Status verifyDeliveryPoint(const LocalWorktree& wt, const std::string& tip);

// Creates the task's worktree of params.LocalPath below params.EnvRoot:
// checks the parameters and the repository, takes the git-root lock,
// removes a leftover worktree, prunes registrations and orphaned records,
// refuses a repository without commits or with untracked files it cannot
// carry, snapshots the user's directory, plans and adds the branch, replays
// the user's edits and commits a baseline. A failure after the worktree was
// added removes it again (and a branch it created). Errors name the
// repository and the way back (see local_worktree_snapshot.cpp for the
// texts).
Result<LocalWorktree> PrepareLocalWorktree(const Logger* logger, const LocalWorktreeParams& params);

// Each path as %q, joined with ", ".
std::string quotedPaths(const std::vector<std::string>& paths);

// JSON forms (member order as above; reading matches names in any letter
// case, null leaves the zero value, a wrong type fails as Go's decoder).
void AppendJSON(std::string& out, const LocalWorktreeParams& v);
Status ReadJSON(JSONReader& r, LocalWorktreeParams& v);
void AppendJSON(std::string& out, const branchOwner& v);
Status ReadJSON(JSONReader& r, branchOwner& v);
void AppendJSON(std::string& out, const LocalWorktree& v);
Status ReadJSON(JSONReader& r, LocalWorktree& v);

}  // namespace kelm::daemon::execenv
