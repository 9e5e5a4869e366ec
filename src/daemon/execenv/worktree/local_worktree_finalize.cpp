/*
 * Ends the life of a task worktree, either by discarding it before the agent ran or by delivering
 * its work onto the task branch. Delivery runs under the git-root lock in a fixed order: refuse
 * aborted or unmerged work, commit leftovers, check the branch tip, write the branch record,
 * remove the worktree, and drop a new branch that gained nothing. Removal comes late so that a
 * failure in an earlier step leaves the directory for recovery. The outcome then carries the
 * preserved path, and the error text says where the work is.
 */
#include "base/context.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/execenv/worktree/git_root_lock.h"
#include "daemon/execenv/worktree/git_runner.h"
#include "daemon/execenv/worktree/local_worktree.h"
#include "daemon/execenv/worktree/local_worktree_branch.h"
#include "daemon/execenv/worktree/local_worktree_snapshot.h"
#include "daemon/execenv/records/naming.h"

namespace kelm::daemon::execenv {

namespace {

// Output arrives trimmed, so a hash from rev-parse can be compared directly with a stored one such
// as BaseCommit.
Result<std::string> finalizeGit(const std::string& dir, const std::vector<std::string>& args) {
  return runGitTrimmed(Background(), dir, args);
}

// Releases the git-root lock on whichever return path leaves the scope. Keep a single instance per
// lock: a copy would call the release a second time.
struct unlockOnExit {
  GitRootRelease fn;
  ~unlockOnExit() {
    if (fn) fn();
  }
};

}  // namespace

// Gives one line for messages, such as "a.txt", "b c.txt" with the quotes included; quoting keeps
// names with blanks or commas apart. An empty list gives an empty string.
std::string quotedPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += Quote(p);
  }
  return out;
}

// Only stores the reason; Finalize acts on it later. The first reason wins, so a follow-on failure
// cannot hide the original one, and an empty error or a missing worktree changes nothing.
void LocalWorktree::AbortWithReason(Error reason) {
  if (Path.empty() || !reason || aborted) return;
  aborted = std::move(reason);
}

void LocalWorktree::Discard(const Logger* logger) {
  if (Path.empty()) return;
  // Without the lock neither the worktree nor the branch may be touched, so a failure here leaves
  // both in place and is only logged.
  auto release = lockGitRoot(Background(), GitRoot, logger);
  if (!release) {
    if (logger != nullptr) {
      logger->Warn("execenv: could not lock the repository to discard the task worktree",
                   {{"git_root", GitRoot}, {"path", Path}, {"branch", Branch}, {"error", release.error()}});
    }
    return;
  }
  unlockOnExit unlock{*release};
  (void)removeLocalWorktreeDir(GitRoot, Path, logger);
  // A branch that existed before this turn may hold earlier work and stays. The worktree goes
  // first because git refuses to delete a branch that is checked out.
  if (createdBranch) dropBranch(GitRoot, Branch, logger);
  if (logger != nullptr) {
    logger->Info("execenv: local worktree discarded before the agent ran",
                 {{"git_root", GitRoot}, {"path", Path}, {"branch", Branch}, {"branch_dropped", createdBranch}});
  }
}

// Decides whether tip may become the checkpoint of the conversation's record. A later turn relies
// on that record to continue the branch, so the tip must be on the branch itself and descend from
// the commit the turn began at.
Status verifyDeliveryPoint(const LocalWorktree& wt, const std::string& tip) {
  // An untracked branch gets no record, so there is nothing to prove.
  if (!wt.tracksState) return {};
  if (tip.empty()) return Fail(Errorf("the task worktree has no resolvable HEAD"));
  auto branchTip = finalizeGit(wt.GitRoot, {"rev-parse", "--verify", "refs/heads/" + wt.Branch});
  if (!branchTip) return Fail(Wrapf(branchTip.error(), "resolve branch {}", wt.Branch));
  // Catches a run that switched branches or detached HEAD. If it committed B on another branch
  // while this one still points at A, recording B here would describe a commit the branch does not
  // contain.
  if (*branchTip != tip) {
    return Fail(Errorf("the worktree delivered {} while branch {} points at {}, so the run did not deliver onto its own branch",
                       shortID(tip), wt.Branch, shortID(*branchTip)));
  }
  if (wt.BaseCommit.empty()) return Fail(Errorf("branch {} has no commit of this task's own to prove it by", wt.Branch));
  // Git exits non-zero both when the base is not an ancestor and when the check itself fails, so
  // either case refuses. A tip equal to the base passes.
  if (!finalizeGit(wt.GitRoot, {"merge-base", "--is-ancestor", wt.BaseCommit, tip})) {
    return Fail(Errorf("the delivered commit {} no longer contains {}, the commit this turn started from", shortID(tip),
                       shortID(wt.BaseCommit)));
  }
  return {};
}

// An empty Error means success. On failure, PreservedPath tells the caller where the worktree
// still is, and Branch is filled only when the branch is still worth reporting.
std::pair<LocalWorktreeOutcome, Error> LocalWorktree::Finalize(const Logger* logger) {
  LocalWorktreeOutcome out;
  if (Path.empty()) return {out, Error()};
  out.Branch = Branch;
  const std::string& root = GitRoot;
  const std::string& path = Path;
  // For work that must not be presented as delivered: the branch name is withheld. The branch
  // itself is not deleted.
  auto refuse = [&](Error err) {
    out.Branch.clear();
    out.PreservedPath = path;
    return std::make_pair(out, std::move(err));
  };
  // For failures after which the branch remains a useful result: its name is reported along with
  // the worktree's path. Values already set in out, such as AutoCommitted, are returned as well.
  auto keepBranch = [&](Error err) {
    out.PreservedPath = path;
    return std::make_pair(out, std::move(err));
  };

  auto release = lockGitRoot(Background(), root, logger);
  if (!release) {
    return refuse(WrapWithText(release.error(),
                               fmt::format("could not lock {} to finalize branch {}: {}; the work is preserved in the "
                                           "worktree at {}",
                                           Quote(root), Branch, release.error().Message(), path)));
  }
  unlockOnExit unlock{*release};

  // Tested ahead of the commit step, so an aborted run leaves the worktree as the agent left it.
  if (aborted) {
    if (logger != nullptr) {
      logger->Error("execenv: worktree finalize aborted; nothing committed, worktree kept for inspection",
                    {{"path", path}, {"branch", Branch}, {"git_root", root}, {"error", aborted}});
    }
    return refuse(WrapWithText(aborted, fmt::format("refusing to deliver branch {}: {}; the task worktree is preserved "
                                                    "at {} (listed by `git worktree list` in {})",
                                                    Branch, aborted.Message(), path, root)));
  }
  // Must precede commitEverything: its "add -A" would mark conflicted files as resolved and commit
  // them with their conflict markers.
  auto unmerged = unmergedPaths(path);
  if (!unmerged) {
    return refuse(WrapWithText(unmerged.error(),
                               fmt::format("could not check {} for an unresolved merge: {}; the work is preserved in the "
                                           "worktree at {}",
                                           Branch, unmerged.error().Message(), path)));
  }
  if (!unmerged->empty()) {
    if (logger != nullptr) {
      logger->Error("execenv: worktree left with an unresolved merge; nothing committed, worktree kept",
                    {{"path", path}, {"branch", Branch}, {"files", quotedPaths(*unmerged)}});
    }
    return refuse(Errorf(
        "refusing to deliver branch {}: your local edits to {} are still unmerged in the task worktree; the worktree "
        "is preserved at {} (listed by `git worktree list` in {}) \u2014 resolve the conflict there, or re-run the "
        "task and let the agent finish the merge",
        Branch, quotedPaths(*unmerged), path, root));
  }

  // Starts as true so that a failed status check leads to a commit attempt instead of dropped
  // changes. If nothing had changed, commitEverything reports false and no harm is done.
  bool dirty = true;
  if (auto d = worktreeIsDirty(path)) {
    dirty = *d;
  } else if (logger != nullptr) {
    logger->Warn("execenv: inspect worktree status failed; committing defensively", {{"path", path}, {"error", d.error()}});
  }
  if (dirty) {
    auto committed = commitEverything(path, "chore(agent): uncommitted changes from task", false);
    if (!committed) {
      if (logger != nullptr) {
        logger->Error("execenv: could not commit the agent's changes; keeping the worktree so the work is recoverable",
                      {{"path", path}, {"branch", Branch}, {"git_root", root}, {"error", committed.error()}});
      }
      // The branch may already hold commits the agent made itself, so its name is still returned.
      return keepBranch(WrapWithText(
          committed.error(),
          fmt::format("could not commit the agent's changes to branch {}: {}; the work is preserved in the worktree "
                      "at {} (listed by `git worktree list` in {}) \u2014 recover it before that directory is reclaimed",
                      Branch, committed.error().Message(), path, root)));
    }
    out.AutoCommitted = *committed;
  }

  // Read after the automatic commit, so the tip includes it.
  auto tipResult = finalizeGit(path, {"rev-parse", "--verify", "HEAD"});
  const std::string tip = tipResult ? *tipResult : std::string();
  // An unreadable HEAD counts as work, which keeps the branch from being dropped on doubt. With
  // base A, a tip of B means work and a tip of A means none.
  const bool producedWork = !tipResult || tip != BaseCommit;
  // Only a branch this turn created can be dropped; a continued one may carry earlier turns'
  // commits even when this turn added none.
  const bool dropIt = !producedWork && createdBranch;

  // The user's edits were merged into the worktree but no commit followed, so the branch does not
  // carry them. This runs before dropIt is acted on, so even a new branch without work is kept
  // when there is no earlier state.
  if (snapshotPending && tip == BaseCommit) {
    if (priorState.empty()) {
      return refuse(Errorf(
          "refusing to record branch {}: the merge with your local edits was never concluded and this branch has no "
          "earlier state to fall back on; the task worktree is preserved at {} (listed by `git worktree list` in {})",
          Branch, path, root));
    }
    if (logger != nullptr) {
      logger->Info(
          "execenv: the run concluded its merge without committing; keeping the branch's previous recorded state so "
          "the edits are offered again",
          {{"path", path}, {"branch", Branch}});
    }
    // recordState below reads userState. Recording the new snapshot would make the next turn treat
    // those edits as already carried and not offer them again.
    userState = priorState;
  }

  // A branch about to be dropped needs no record, since dropBranch deletes its state ref too.
  if (!dropIt) {
    if (auto st = verifyDeliveryPoint(*this, tip); !st) {
      if (logger != nullptr) {
        logger->Error("execenv: the run's delivery point cannot be recorded as this conversation's; nothing recorded, "
                      "worktree kept",
                      {{"path", path},
                       {"branch", Branch},
                       {"git_root", root},
                       {"tip", tip},
                       {"base", BaseCommit},
                       {"error", st.error()}});
      }
      return refuse(WrapWithText(
          st.error(), fmt::format("refusing to record branch {}: {}; the task worktree is preserved at {} (listed by "
                                  "`git worktree list` in {}) \u2014 recover the work from there, and let the run keep "
                                  "the commit the worktree started from instead of resetting past it",
                                  Branch, st.error().Message(), path, root)));
    }
    // Recorded while the worktree still exists, so a failure leaves both the commits and the
    // directory. For an untracked branch this succeeds without writing.
    if (auto st = recordState(*this, tip, logger); !st) {
      if (logger != nullptr) {
        logger->Error("execenv: could not record the delivered task branch; keeping the worktree",
                      {{"path", path}, {"branch", Branch}, {"git_root", root}, {"error", st.error()}});
      }
      return keepBranch(WrapWithText(
          st.error(),
          fmt::format("could not record branch {} as this conversation's: {}; the work is committed to that branch and "
                      "the task worktree is preserved at {} (listed by `git worktree list` in {}) \u2014 a follow-up "
                      "run will start a new branch instead of continuing this one",
                      Branch, st.error().Message(), path, root)));
    }
  }
  if (auto st = removeLocalWorktreeDir(root, path, logger); !st) {
    return keepBranch(WrapWithText(st.error(), fmt::format("could not remove finalized worktree for branch {}: {}; the "
                                                           "task worktree remains at {}",
                                                           Branch, st.error().Message(), path)));
  }
  // Waits for the removal above, because the branch was checked out there. Clearing the name tells
  // the caller that no branch was delivered.
  if (dropIt) {
    dropBranch(root, Branch, logger);
    out.Branch.clear();
  }
  if (logger != nullptr) {
    logger->Info("execenv: local worktree finalized", {{"git_root", root},
                                                       {"branch", out.Branch},
                                                       {"auto_committed", out.AutoCommitted},
                                                       {"produced_work", producedWork},
                                                       {"continued", Continued}});
  }
  return {out, Error()};
}

}  // namespace kelm::daemon::execenv
