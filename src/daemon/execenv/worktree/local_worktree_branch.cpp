/*
 * Chooses the branch a task's worktree works on, adds and removes that worktree, and keeps a
 * record commit for a conversation's branch saying whose it is and where it last stood. A turn
 * first resolves a plan, then adds the worktree from it, and finally records the delivered state
 * at a checkpoint; the next turn reads the record to decide whether to continue the branch, reset
 * it or take another name. This state lives in the repository, as refs under kLocalStateRefPrefix,
 * not in memory. No function here takes a lock, so a caller must hold the git-root lock across
 * such a sequence.
 */
#include "daemon/execenv/worktree/local_worktree_branch.h"

#include <algorithm>
#include <cctype>

#include "base/context.h"
#include "base/hash.h"
#include "base/strings.h"
#include "daemon/execenv/worktree/git_runner.h"
#include "daemon/execenv/records/naming.h"
#include "platform/fs.h"
#include "platform/remove_all.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

namespace {

// Where the agent's commits come from when the repository names nobody; the
// domain is reserved and never resolves.
constexpr std::string_view kAgentEmail = "agent@tevalon.invalid";

// Runs under the background context, so a task's cancellation does not stop it; the runner's own
// time limit still does.
Result<std::string> git(const std::string& dir, const std::vector<std::string>& args) {
  return runGitTrimmed(Background(), dir, args);
}

// Output and error of a command whose combined output matters.
GitEnvOutput gitCombined(const std::string& dir, const std::vector<std::string>& args) {
  return runGitEnv(Background(), dir, {}, args);
}

// Any failure counts as false, including a git that could not start or ran out of time, not just a
// negative answer.
bool succeeds(const std::string& dir, const std::vector<std::string>& args) { return git(dir, args).has_value(); }

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// The zero bytes keep the boundaries between the ids: without them "ab" + "c" and "a" + "bc" would
// hash alike. Record refs and branches are found by name, so changing this input would orphan the
// suffixed branches of existing conversations.
std::string branchOwner::fingerprint() const {
  std::string joined = WorkspaceID;
  joined += '\0';
  joined += AgentID;
  joined += '\0';
  joined += ConversationID;
  return Sha256Hex(joined).substr(0, 12);
}

// Gives the name to try when the planned one is taken. A conversation branch gets the task's key,
// while a plain task branch, whose name already ends in that key, gets the clock's seconds:
// "agent/a/b" at second 1700000000 becomes "agent/a/b-1700000000".
std::string taskBranchPlan::altName(std::string_view taskID, Clock& clock) const {
  if (altUsesTaskKey) return name + "-" + taskKey(taskID);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  return fmt::format("{}-{}", name, secs);
}

std::string taskBranchName(std::string_view agentName, std::string_view taskID) {
  return "agent/" + sanitizeName(agentName) + "/" + taskKey(taskID);
}

std::string branchRecordMessage(const branchOwner& owner) {
  std::string msg =
      "kelm: task branch record\n"
      "\n"
      "Written by Tevalon for a local_directory task running in worktree mode. Its\n"
      "tree is the user's working directory as this branch last carried it, and its\n"
      "second parent is the branch tip at that moment \u2014 together they let the next\n"
      "turn replay only what changed since, and prove the branch is still the one\n"
      "recorded here. Safe to delete along with the branch.\n"
      "\n";
  // These three lines are parsed again by readBranchRecord, so the keys must match there letter
  // for letter.
  msg += fmt::format("{}: {}\n", "Kelm-Workspace", owner.WorkspaceID);
  msg += fmt::format("{}: {}\n", "Kelm-Agent", owner.AgentID);
  msg += fmt::format("{}: {}\n", "Kelm-Conversation", owner.ConversationID);
  return msg;
}

// A missing ref makes rev-parse exit non-zero, so it arrives here as an error rather than as an
// empty string.
Result<std::string> readUserStateRef(const std::string& gitRoot, const std::string& branch) {
  return git(gitRoot, {"rev-parse", "--verify", "--quiet", std::string(kLocalStateRefPrefix) + branch});
}

// Rebuilds the owner from the commit message and the checkpoint from the second parent. Absent
// keys leave their ids empty, and a repeated key takes its last value.
Result<branchRecord> readBranchRecord(const std::string& gitRoot, const std::string& commit) {
  auto body = git(gitRoot, {"log", "-1", "--format=%B", commit});
  if (!body) return Fail(body.error());
  branchRecord rec;
  rec.commit = commit;
  size_t pos = 0;
  while (pos <= body->size()) {
    size_t nl = body->find('\n', pos);
    std::string_view line = TrimSpace(std::string_view(*body).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    // Splitting at the first colon keeps later ones in the value: "Kelm-Agent: a:b" yields "a:b".
    // Prose lines with a colon fall through because their keys match nothing.
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view key = line.substr(0, colon);
      std::string value = TrimSpaceCopy(line.substr(colon + 1));
      if (key == "Kelm-Workspace") {
        rec.owner.WorkspaceID = value;
      } else if (key == "Kelm-Agent") {
        rec.owner.AgentID = value;
      } else if (key == "Kelm-Conversation") {
        rec.owner.ConversationID = value;
      }
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // A commit without a second parent is not an error; the checkpoint stays empty, and
  // branchOwnedBy then rejects the record.
  if (auto parent = git(gitRoot, {"rev-parse", "--verify", "--quiet", commit + "^2"})) rec.checkpoint = *parent;
  return rec;
}

// Builds the record commit without touching any index or working directory, then points the
// branch's state ref at it. The earlier record, if there is one, is replaced only after the new
// commit exists, so a failed commit-tree leaves it in place.
Result<std::string> writeBranchRecord(const std::string& gitRoot, const std::string& branch,
                                      const std::string& userState, const std::string& checkpoint,
                                      const branchOwner& owner) {
  if (checkpoint.empty()) return Fail(Errorf("no checkpoint to record for branch {}", branch));
  // The identity options must come before the subcommand, as git reads "-c" only there. Parent
  // order matters too: userState comes first and the checkpoint second, which is what "^2" relies
  // on when the record is read.
  auto record = git(gitRoot, concat(commitIdentityArgs(gitRoot), {"commit-tree", userState + "^{tree}", "-p", userState,
                                                                 "-p", checkpoint, "-m", branchRecordMessage(owner)}));
  if (!record) return Fail(Wrap(record.error(), "git commit-tree"));
  auto updated = gitCombined(gitRoot, {"update-ref", std::string(kLocalStateRefPrefix) + branch, *record});
  if (updated.err) return Fail(Wrapf(updated.err, "git update-ref: {}", TrimSpaceCopy(updated.output)));
  return *record;
}

// Decides whether a branch may be continued for this owner, and fills record only when the answer
// is true. A missing or unreadable record, another owner or a missing checkpoint all mean no, so
// doubt leads to a different branch name instead of to reusing someone's branch.
bool branchOwnedBy(const std::string& gitRoot, const std::string& branch, const Logger* logger,
                   const branchOwner& owner, branchRecord& record) {
  auto ref = readUserStateRef(gitRoot, branch);
  if (!ref || ref->empty()) return false;
  auto rec = readBranchRecord(gitRoot, *ref);
  if (!rec || rec->owner != owner) return false;
  if (rec->checkpoint.empty()) return false;
  // Commits added after the checkpoint are fine, but a rewritten branch is not. With checkpoint B,
  // a branch A-B-C passes and a branch A-D fails.
  if (!succeeds(gitRoot, {"merge-base", "--is-ancestor", rec->checkpoint, "refs/heads/" + branch})) {
    if (logger != nullptr) {
      logger->Info("execenv: branch no longer contains the commit it was recorded at; not continuing it",
                   {{"git_root", gitRoot}, {"branch", branch}, {"checkpoint", rec->checkpoint}});
    }
    return false;
  }
  record = *rec;
  return true;
}

// Returns false when the candidate exists but cannot be shown to belong to this conversation; plan
// is then left untouched. Otherwise the plan is to create the branch, continue it or reset it.
bool planForConversationBranch(const std::string& gitRoot, const std::string& candidate, const std::string& head,
                               const Logger* logger, const branchOwner& owner, taskBranchPlan& plan) {
  taskBranchPlan p;
  p.name = candidate;
  p.base = head;
  p.altUsesTaskKey = true;
  p.tracksState = true;
  p.owner = owner;
  auto tip = git(gitRoot, {"rev-parse", "--verify", "--quiet", "refs/heads/" + candidate});
  if (!tip || tip->empty()) {
    plan = p;
    return true;
  }
  branchRecord rec;
  if (!branchOwnedBy(gitRoot, candidate, logger, owner, rec)) return false;
  // A tip outside HEAD's history holds work not yet merged, so the turn starts from that tip and
  // keeps the earlier record for comparison. A tip already inside that history has nothing left to
  // preserve, so the branch can move up to head: with history A-B-C and the branch at A, it
  // restarts at C.
  if (!succeeds(gitRoot, {"merge-base", "--is-ancestor", candidate, "HEAD"})) {
    p.base = *tip;
    p.continued = true;
    p.priorState = rec.commit;
    if (logger != nullptr) {
      logger->Info("execenv: continuing the conversation's existing branch",
                   {{"git_root", gitRoot}, {"branch", candidate}, {"tip", *tip}});
    }
  } else {
    p.resetBranch = true;
  }
  plan = p;
  return true;
}

// Tries the readable conversation name, then the same name with the fingerprint, and falls back to
// a plain task branch with no tracking. The suffix separates conversations that share a readable
// key, and since it depends on the ids alone, later turns find the same branch again.
taskBranchPlan resolveTaskBranch(const std::string& gitRoot, const std::string& head, const Logger* logger,
                                 const LocalWorktreeParams& params) {
  taskBranchPlan taskPlan;
  taskPlan.name = taskBranchName(params.AgentName, params.TaskID);
  taskPlan.base = head;
  const branchOwner owner{params.WorkspaceID, params.AgentID, params.ConversationID};
  // All three ids are required because ownership is tested by comparing them; a blank one could
  // make different conversations look equal.
  if (params.ConversationKey.empty() || !owner.valid()) return taskPlan;
  const std::string name = "agent/" + sanitizeName(params.AgentName) + "/" + sanitizeName(params.ConversationKey);
  for (const std::string& candidate : {name, name + "-" + owner.fingerprint()}) {
    taskBranchPlan plan;
    if (planForConversationBranch(gitRoot, candidate, head, logger, owner, plan)) return plan;
    if (logger != nullptr) {
      logger->Info("execenv: branch exists but is not this conversation's; not continuing it",
                   {{"git_root", gitRoot}, {"branch", candidate}});
    }
  }
  return taskPlan;
}

// Git reports these cases by text, not by a distinct exit code, hence the search for its phrases
// in lower case.
bool branchUnavailable(std::string_view output) {
  std::string lower(output);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("already exists") != std::string::npos || lower.find("already checked out") != std::string::npos ||
         lower.find("already used by worktree") != std::string::npos;
}

// Adds the worktree, retrying once under an alternative name if the planned branch is taken. The
// returned name can thus differ from plan.name, and callers must use the returned one.
Result<addedWorktree> addLocalWorktree(const std::string& gitRoot, const std::string& path, std::string_view taskID,
                                       const taskBranchPlan& plan, Clock& clock) {
  std::vector<std::string> args;
  if (plan.continued) {
    args = {"worktree", "add", path, plan.name};
  } else if (plan.resetBranch) {
    args = {"worktree", "add", "-B", plan.name, path, plan.base};
  } else {
    args = {"worktree", "add", "-b", plan.name, path, plan.base};
  }
  GitEnvOutput first = gitCombined(gitRoot, args);
  // A reset branch counts as created, just like a new one; a continued branch does not, since it
  // held work before this turn.
  if (!first.err) return addedWorktree{plan.name, !plan.continued};
  // Another name would not help against other failures, so they are reported at once.
  if (!branchUnavailable(first.output)) {
    return Fail(Wrapf(first.err, "execenv: git worktree add: {}", TrimSpaceCopy(first.output)));
  }
  const std::string alt = plan.altName(taskID, clock);
  // For a continued branch plan.base is its tip, so the alternative branch still starts from the
  // conversation's earlier work.
  GitEnvOutput second = gitCombined(gitRoot, {"worktree", "add", "-b", alt, path, plan.base});
  if (second.err) return Fail(Wrapf(second.err, "execenv: git worktree add: {}", TrimSpaceCopy(second.output)));
  return addedWorktree{alt, true};
}

// Supplies an identity for one command when the repository resolves no email, without writing any
// configuration. The name and email are replaced together, even if a name alone was configured.
std::vector<std::string> commitIdentityArgs(const std::string& dir) {
  if (auto email = git(dir, {"config", "user.email"}); email && !email->empty()) return {};
  return {"-c", "user.name=Tevalon Agent", "-c", "user.email=" + std::string(kAgentEmail)};
}

// Returns true when a commit was made and false when there was nothing to commit, which is not an
// error. With allowEmpty a commit is made even for an unchanged tree.
Result<bool> commitEverything(const std::string& dir, const std::string& message, bool allowEmpty) {
  GitEnvOutput added = gitCombined(dir, {"add", "-A"});
  if (added.err) return Fail(Wrapf(added.err, "git add: {}", TrimSpaceCopy(added.output)));
  std::vector<std::string> args = concat(commitIdentityArgs(dir), {"commit", "--no-verify"});
  if (allowEmpty) args.push_back("--allow-empty");
  args.push_back("-m");
  args.push_back(message);
  GitEnvOutput committed = gitCombined(dir, args);
  if (!committed.err) return true;
  // Git exits non-zero for an unchanged tree as well, so its text is what tells this case from a
  // real failure.
  if (committed.output.find("nothing to commit") != std::string::npos) return false;
  return Fail(Wrapf(committed.err, "git commit: {}", TrimSpaceCopy(committed.output)));
}

// The porcelain format prints one line per changed path and nothing for a clean tree, so blank
// output means clean.
Result<bool> worktreeIsDirty(const std::string& dir) {
  GitEnvOutput st = gitCombined(dir, {"status", "--porcelain"});
  if (st.err) return Fail(Wrapf(st.err, "git status: {}", TrimSpaceCopy(st.output)));
  return !TrimSpaceCopy(st.output).empty();
}

// Success is judged by whether the path is gone at the end, not by what git reported. If git fails
// but the fallback removes the directory, the result is still success.
Status removeLocalWorktreeDir(const std::string& gitRoot, const std::string& path, const Logger* logger) {
  GitEnvOutput removed = gitCombined(gitRoot, {"worktree", "remove", "--force", path});
  Error fallback;
  if (removed.err) {
    if (logger != nullptr) {
      logger->Warn("execenv: git worktree remove failed; pruning registration",
                   {{"path", path}, {"output", TrimSpaceCopy(removed.output)}, {"error", removed.err}});
    }
    fallback = removed.err;
    if (auto st = platform::RemoveAll(path); !st) {
      fallback = Join({removed.err, st.error()});
      if (logger != nullptr) logger->Warn("execenv: remove worktree directory failed", {{"path", path}, {"error", fallback}});
    }
    // Pruning must follow the directory's removal, because git drops a registration only when its
    // directory is missing.
    GitEnvOutput pruned = gitCombined(gitRoot, {"worktree", "prune"});
    if (pruned.err && logger != nullptr) {
      logger->Warn("execenv: git worktree prune failed", {{"output", TrimSpaceCopy(pruned.output)}, {"error", pruned.err}});
    }
  }
  // Lstat looks at the entry itself, so even a dangling link at this path counts as still present.
  // An error other than "not exist" proves nothing about the path and is returned as a failure.
  auto info = platform::Lstat(path);
  if (!info) {
    if (platform::IsNotExist(info.error())) return {};
    return Fail(Wrap(info.error(), "confirm worktree removal"));
  }
  if (fallback) return Fail(Wrap(fallback, "worktree directory still exists after removal fallback"));
  return Fail(Errorf("worktree directory still exists after git removal reported success"));
}

void deleteBranch(const std::string& gitRoot, const std::string& branch, const Logger* logger) {
  if (branch.empty()) return;
  // The capital -D deletes a branch even when it is unmerged. Git refuses while a worktree has the
  // branch checked out, so that worktree has to be removed first.
  GitEnvOutput r = gitCombined(gitRoot, {"branch", "-D", branch});
  if (r.err && logger != nullptr) {
    logger->Warn("execenv: delete task branch failed (non-fatal)",
                 {{"branch", branch}, {"output", TrimSpaceCopy(r.output)}, {"error", r.err}});
  }
}

// Removes the branch together with its state ref, so that no record outlives it. Failures are only
// logged.
void dropBranch(const std::string& gitRoot, const std::string& branch, const Logger* logger) {
  if (branch.empty()) return;
  deleteBranch(gitRoot, branch, logger);
  GitEnvOutput r = gitCombined(gitRoot, {"update-ref", "-d", std::string(kLocalStateRefPrefix) + branch});
  if (r.err && logger != nullptr) {
    logger->Debug("execenv: no local-directory snapshot to drop for task branch",
                  {{"branch", branch}, {"output", TrimSpaceCopy(r.output)}});
  }
}

// Deletes records whose branch is gone, for example after the user deleted it by hand. Such a
// record has no further use, since planForConversationBranch starts afresh when the branch does
// not resolve.
void pruneOrphanedStateRefs(const std::string& gitRoot, const Logger* logger) {
  auto refs = git(gitRoot, {"for-each-ref", "--format=%(refname)", std::string(kLocalStateRefPrefix)});
  if (!refs) {
    if (logger != nullptr) {
      logger->Debug("execenv: could not list local-directory snapshots", {{"git_root", gitRoot}, {"error", refs.error()}});
    }
    return;
  }
  size_t pos = 0;
  while (pos <= refs->size()) {
    size_t nl = refs->find('\n', pos);
    std::string line = TrimSpaceCopy(std::string_view(*refs).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    // The position moves on before the checks below, so each "continue" still advances. The last
    // line has no newline and sets it past the end, which stops the loop.
    pos = nl == std::string::npos ? refs->size() + 1 : nl + 1;
    if (line.empty() || !line.starts_with(kLocalStateRefPrefix)) continue;
    const std::string branch = line.substr(kLocalStateRefPrefix.size());
    if (succeeds(gitRoot, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch})) continue;
    GitEnvOutput r = gitCombined(gitRoot, {"update-ref", "-d", line});
    if (logger == nullptr) continue;
    if (r.err) {
      logger->Warn("execenv: could not drop the snapshot of a deleted task branch (non-fatal)",
                   {{"ref", line}, {"output", TrimSpaceCopy(r.output)}, {"error", r.err}});
    } else {
      logger->Info("execenv: dropped the local-directory snapshot of a branch that no longer exists",
                   {{"git_root", gitRoot}, {"branch", branch}});
    }
  }
}

// Does nothing, successfully, for an untracked branch, an unnamed one or a worktree without a
// captured user state. Past that point an empty checkpoint is an error from writeBranchRecord.
Status recordState(const LocalWorktree& wt, const std::string& checkpoint, const Logger* logger) {
  if (!wt.tracksState || wt.Branch.empty() || wt.userState.empty()) return {};
  auto record = writeBranchRecord(wt.GitRoot, wt.Branch, wt.userState, checkpoint, wt.owner);
  if (!record) return Fail(record.error());
  if (logger != nullptr) {
    logger->Debug("execenv: recorded the local-directory snapshot for the task branch",
                  {{"branch", wt.Branch}, {"checkpoint", checkpoint}});
  }
  return {};
}

}  // namespace kelm::daemon::execenv
