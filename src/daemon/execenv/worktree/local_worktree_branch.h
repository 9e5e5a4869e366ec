#pragma once
// The git side of a local-directory task in worktree mode: which task branch
// a turn uses (the branch plan), the branch record that proves which
// conversation a branch belongs to, and the operations that add, commit in,
// inspect and remove a worktree and drop a branch.
//
// A conversation (an issue or a chat of one agent in one workspace) keeps
// one branch across turns, "agent/<agent>/<conversation key>". Its record is
// a commit under "refs/kelm/local-state/<branch>" whose tree is the user's
// directory as the branch last carried it, whose second parent (the
// checkpoint) is the branch tip at that moment, and whose trailers name the
// owner. A branch without such a record, with another owner's, or rewritten
// so that it no longer holds its checkpoint is never continued or changed.
//
// Every git command goes through the runners of git_runner.h as an argv.
// Branch names are built only from sanitizeName and taskKey output below
// "agent/", so no argument can read as an option. Nothing here takes a
// lock: callers hold the repository's git-root lock while they create, move
// or delete branches, refs and worktrees. All operations block while git
// runs; a logger may be null (nothing is logged).

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/worktree/local_worktree.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kLocalStateRefPrefix = "refs/kelm/local-state/";

// The decision of resolveTaskBranch.
struct taskBranchPlan {
  std::string name;        // branch to create or check out
  std::string base;        // the user's HEAD, or the tip of a continued branch
  bool continued = false;  // check the existing branch out unchanged
  std::string priorState;  // the continued branch's record commit
  bool resetBranch = false;     // the branch's work is in HEAD: move it to base
  bool altUsesTaskKey = false;  // an alternative name ends in the task key
  bool tracksState = false;     // the conversation's branch, keeping a record
  branchOwner owner;

  // The name to use when git refuses name: name-<taskKey(taskID)> when
  // altUsesTaskKey, else name-<seconds since 1970 on clock>.
  std::string altName(std::string_view taskID, Clock& clock) const;
};

// What a branch record says.
struct branchRecord {
  std::string commit;      // the record commit
  std::string checkpoint;  // its second parent: the branch tip when written
  branchOwner owner;       // from its trailer lines
};

// "agent/<sanitizeName(agentName)>/<taskKey(taskID)>".
std::string taskBranchName(std::string_view agentName, std::string_view taskID);

// The plan of a turn: the conversation's branch when the parameters name a
// conversation with a valid owner and planForConversationBranch accepts it
// (then its fingerprint-suffixed name), else the task branch from head.
taskBranchPlan resolveTaskBranch(const std::string& gitRoot, const std::string& head, const Logger* logger,
                                 const LocalWorktreeParams& params);

// Whether candidate can be this conversation's branch: a missing branch is
// accepted as new; an existing one only when branchOwnedBy, then continued
// (it holds work HEAD lacks: base = its tip, priorState = its record) or
// reset to head (its work is already in HEAD).
bool planForConversationBranch(const std::string& gitRoot, const std::string& candidate, const std::string& head,
                               const Logger* logger, const branchOwner& owner, taskBranchPlan& plan);

// The branch's record when it proves owner owns the branch: the state ref
// resolves, the record's owner equals owner in all three ids, and its
// checkpoint is still an ancestor of the branch. Any git failure: not owned.
bool branchOwnedBy(const std::string& gitRoot, const std::string& branch, const Logger* logger,
                   const branchOwner& owner, branchRecord& record);

// The branch used and whether this call created it (a reset counts as
// created): "worktree add" for a continued plan, "worktree add -B" for a
// reset, "worktree add -b" otherwise; when git says the name is unavailable
// (branchUnavailable), once more with altName from the plan's base. Errors:
// "execenv: git worktree add: <output>: …".
struct addedWorktree {
  std::string branch;
  bool created = false;
};
Result<addedWorktree> addLocalWorktree(const std::string& gitRoot, const std::string& path, std::string_view taskID,
                                       const taskBranchPlan& plan, Clock& clock);

// git's output, lower-cased, says the branch exists or is checked out.
bool branchUnavailable(std::string_view output);

// The hash "refs/kelm/local-state/<branch>" names, or git's error.
Result<std::string> readUserStateRef(const std::string& gitRoot, const std::string& branch);

// The record at commit: trailers "Kelm-Workspace", "Kelm-Agent",
// "Kelm-Conversation" (a later line wins), and its second parent as the
// checkpoint (empty when it has none). A failure to read the message is
// returned with an empty record.
Result<branchRecord> readBranchRecord(const std::string& gitRoot, const std::string& commit);

// Writes a record commit (tree of userState; parents userState and
// checkpoint; branchRecordMessage) and points the branch's state ref at it.
// Errors: "no checkpoint to record for branch <b>", "git commit-tree: …",
// "git update-ref: <output>: …".
Result<std::string> writeBranchRecord(const std::string& gitRoot, const std::string& branch,
                                      const std::string& userState, const std::string& checkpoint,
                                      const branchOwner& owner);

// The record's message, every line ended by a line feed.
std::string branchRecordMessage(const branchOwner& owner);

// The identity arguments before a git subcommand that commits in dir:
// none when "config user.email" gives a value there, else "-c" "user.name=
// Tevalon Agent" "-c" "user.email=<the agent's local-only address>".
std::vector<std::string> commitIdentityArgs(const std::string& dir);

// "add -A", then "commit --no-verify" (hooks are the user's, not the
// agent's), with "--allow-empty" when asked. "nothing to commit" is not an
// error: false. Errors: "git add: <output>: …", "git commit: <output>: …".
Result<bool> commitEverything(const std::string& dir, const std::string& message, bool allowEmpty);

// "status --porcelain" prints anything. Error: "git status: <output>: …".
Result<bool> worktreeIsDirty(const std::string& dir);

// "worktree remove --force"; when git fails, the directory is removed
// without following links and the registration pruned. Success when the
// path is gone afterwards. Errors: "confirm worktree removal: …",
// "worktree directory still exists after removal fallback: …",
// "worktree directory still exists after git removal reported success".
Status removeLocalWorktreeDir(const std::string& gitRoot, const std::string& path, const Logger* logger);

// "branch -D"; a failure is only logged. Nothing for an empty name.
void deleteBranch(const std::string& gitRoot, const std::string& branch, const Logger* logger);
// deleteBranch and the branch's state ref.
void dropBranch(const std::string& gitRoot, const std::string& branch, const Logger* logger);
// Deletes the state refs whose branch no longer exists; failures are only
// logged.
void pruneOrphanedStateRefs(const std::string& gitRoot, const Logger* logger);

// Writes this worktree's record with checkpoint, when it exists, tracks its
// branch and knows its branch and user state; writeBranchRecord's error.
Status recordState(const LocalWorktree& wt, const std::string& checkpoint, const Logger* logger);

}  // namespace kelm::daemon::execenv
