#pragma once
// The git worktree of a local-directory task in worktree mode: the agent
// works on a task branch in a private worktree of the user's repository,
// placed in the task's environment root, instead of in the user's directory.
//
// This build has the records, their JSON forms (which carry the worktree
// through the preparation helper process inside an Environment) and the
// entry points that preparation calls. Creating and discarding worktrees is
// not built yet: PrepareLocalWorktree fails and Discard does nothing (see
// each call).
//
// The records are plain values; a LocalWorktree is owned by one
// Environment and used by its task's thread only (requires external
// synchronisation).

#include <string>
#include <string_view>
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

  // Removes the worktree after a failed preparation (logger may be null).
  // Placeholder in this build: no worktree can exist (PrepareLocalWorktree
  // always fails), so it removes nothing; it logs
  // "execenv: local worktree discard not available" at warning level with
  // "path" when given a logger.
  void Discard(const Logger* logger);
};

// Creates the task's worktree of params.LocalPath below params.EnvRoot.
// Placeholder in this build: always fails with "execenv: local worktree
// mode is not available in this build", creating nothing.
Result<LocalWorktree> PrepareLocalWorktree(const Logger* logger, const LocalWorktreeParams& params);

// JSON forms (member order as above; reading matches names in any letter
// case, null leaves the zero value, a wrong type fails as Go's decoder).
void AppendJSON(std::string& out, const LocalWorktreeParams& v);
Status ReadJSON(JSONReader& r, LocalWorktreeParams& v);
void AppendJSON(std::string& out, const branchOwner& v);
Status ReadJSON(JSONReader& r, branchOwner& v);
void AppendJSON(std::string& out, const LocalWorktree& v);
Status ReadJSON(JSONReader& r, LocalWorktree& v);

}  // namespace kelm::daemon::execenv
