/*
 * Drives git to turn a user's directory into a task worktree, with PrepareLocalWorktree calling
 * the rest in a fixed order. Under the repository's lock it clears remains of earlier runs,
 * refuses what cannot be carried, takes the snapshot, plans the branch and adds the worktree. The
 * snapshot commit links the two halves: captureUserSnapshot makes it in the user's repository, and
 * replayUserState turns it into uncommitted edits in the worktree, which commitBaseline then
 * seals. From the replay on, an error return first takes the worktree down again.
 */
#include "daemon/execenv/worktree/local_worktree_snapshot.h"

#include "base/context.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/input/path_resolve.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/execenv/worktree/git_root_lock.h"
#include "daemon/execenv/worktree/git_runner.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/remove_all.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

namespace {

// Used by isKelmSidecarPath and by the exclude patterns in captureUserSnapshot, so the untracked
// check and the snapshot skip the same directories.
constexpr std::string_view kSidecarDirNames[] = {".agent_context", ".kelm"};

Result<std::string> snapshotGit(const std::string& dir, const std::vector<std::string>& args) {
  return runGitTrimmed(Background(), dir, args);
}

GitEnvOutput snapshotGitCombined(const std::string& dir, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) {
  return runGitEnv(Background(), dir, env, args);
}

// Splits git's -z output on NUL, the one byte a path cannot hold: "a", NUL, "b", NUL gives a and
// b. Empty pieces are dropped; a last piece without its terminator is kept.
std::vector<std::string> splitZero(std::string_view out) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t z = out.find('\0', pos);
    if (z == std::string_view::npos) z = out.size();
    if (z > pos) parts.emplace_back(out.substr(pos, z - pos));
    pos = z + 1;
  }
  return parts;
}

// Falls back to the path as given when links cannot be resolved. Both the repository root and the
// local directory pass through here, so localDirWithinRoot compares like with like; a directory
// reached through a link could otherwise seem to lie outside its repository.
std::string snapshotResolvedOrSame(const std::string& path) {
  auto r = cli::ResolveSymlinksBestEffort(path);
  return r && !r->empty() ? *r : path;
}

}  // namespace

Result<std::string> resolveGitRoot(const std::string& dir) {
  auto top = snapshotGit(dir, {"rev-parse", "--show-toplevel"});
  if (top && !top->empty()) return platform::CleanPath(snapshotResolvedOrSame(*top));
  return Fail(Errorf(
      "execenv: local_directory {} is not a git repository, but its project resource is set to "
      "execution_mode=worktree; initialise a repository there or switch the resource back to in_place",
      Quote(dir)));
}

bool isKelmSidecarPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    std::string_view seg = std::string_view(p).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    for (std::string_view name : kSidecarDirNames) {
      if (seg == name) return true;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return false;
}

Status checkUntrackedReplayable(const std::string& gitRoot, const Logger* logger) {
  auto out = runGitStdout(Background(), gitRoot, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!out) return Fail(Wrapf(out.error(), "execenv: could not list the untracked files in {}", Quote(gitRoot)));
  int count = 0;
  // Counts down from 200 MiB. A total of exactly the limit leaves 0 and passes; one byte more
  // gives -1, and each later regular file is then left over too, even an empty one.
  std::int64_t budget = kUntrackedReplayByteLimit;
  int leftOver = 0;
  for (const std::string& entry : splitZero(*out)) {
    if (isKelmSidecarPath(entry)) continue;
    // Lstat sees a link as itself, not as its target. An entry that cannot be inspected, say one
    // deleted since git listed it, is passed over.
    auto info = platform::Lstat(platform::JoinPath({gitRoot, entry}));
    if (!info) continue;
    if (info->IsSymlink()) {
      ++leftOver;
      if (logger != nullptr) logger->Warn("execenv: untracked symlink cannot be replayed into a worktree", {{"file", entry}});
      continue;
    }
    if (!info->IsRegular()) continue;
    ++count;
    budget -= info->size;
    if (count > kUntrackedReplayFileLimit || budget < 0) ++leftOver;
  }
  if (leftOver == 0) return {};
  return Fail(Errorf(
      "execenv: cannot replay every untracked file from {} into a task worktree ({} left over; the replay covers "
      "regular files up to {} files / {} MiB and does not follow symlinks) \u2014 gitignore or clean up the "
      "untracked files, or switch the resource back to in_place",
      Quote(gitRoot), leftOver, kUntrackedReplayFileLimit, kUntrackedReplayByteLimit >> 20));
}

// A copy of the real index brings git's cached file stats along, which spares the add that follows
// from hashing unchanged files again. On false, captureUserSnapshot goes on without a seed.
bool seedSnapshotIndex(const std::string& gitRoot, const std::string& index) {
  auto where = snapshotGit(gitRoot, {"rev-parse", "--git-path", "index"});
  if (!where || where->empty()) return false;
  std::string path = platform::IsAbsPath(*where) ? *where : platform::JoinPath({gitRoot, *where});
  return copyFileFunc()(path, index, 0644).has_value();
}

Result<std::string> captureUserSnapshot(const std::string& gitRoot, const std::string& envRoot,
                                        const std::string& head, const Logger* logger) {
  if (envRoot.empty()) return Fail(Errorf("execenv: user snapshot requires an env root to build its index in"));
  const std::string index = platform::JoinPath({envRoot, kSnapshotIndexFile});
  // If seeding fails, an index left by an earlier run would feed stale entries into the snapshot,
  // so only its absence is accepted as a reason for not removing it.
  if (auto st = platform::Remove(index); !st && !platform::IsNotExist(st.error())) {
    return Fail(Wrap(st.error(), "clear snapshot index"));
  }
  struct removeIndex {
    std::string path;
    ~removeIndex() { (void)platform::Remove(path); }
  } cleanup{index};
  // Points add, read-tree and write-tree at the private index. commit-tree runs without it, since
  // it works from a tree hash.
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + index};
  const bool seeded = seedSnapshotIndex(gitRoot, index);
  std::vector<std::string> stage = {"add", "-A", "--"};
  for (std::string_view name : kSidecarDirNames) stage.push_back(":(exclude,glob)**/" + std::string(name) + "/**");

  GitEnvOutput added = snapshotGitCombined(gitRoot, stage, env);
  if (added.err) {
    if (!seeded) return Fail(Wrapf(added.err, "git add: {}", TrimSpaceCopy(added.output)));
    if (logger != nullptr) {
      logger->Debug("execenv: snapshot index seeded from the repository index was unusable; rebuilding it",
                    {{"git_root", gitRoot}, {"output", TrimSpaceCopy(added.output)}, {"error", added.err}});
    }
    GitEnvOutput read = snapshotGitCombined(gitRoot, {"read-tree", head}, env);
    if (read.err) return Fail(Wrapf(read.err, "git read-tree: {}", TrimSpaceCopy(read.output)));
    added = snapshotGitCombined(gitRoot, stage, env);
    if (added.err) return Fail(Wrapf(added.err, "git add: {}", TrimSpaceCopy(added.output)));
  }
  auto tree = runGitTrimmedEnv(Background(), gitRoot, env, {"write-tree"});
  if (!tree) return Fail(Wrap(tree.error(), "git write-tree"));
  std::vector<std::string> args = commitIdentityArgs(gitRoot);
  for (const char* a : {"commit-tree"}) args.emplace_back(a);
  args.insert(args.end(), {*tree, "-p", head, "-m",
                           "kelm: local directory snapshot\n\nThe tree of this commit is the user's working directory "
                           "as a task saw it."});
  // commit-tree writes a commit object but moves no branch, so the user's HEAD stays put and the
  // returned hash is the handle on it.
  auto snapshot = snapshotGit(gitRoot, args);
  if (!snapshot) return Fail(Wrap(snapshot.error(), "git commit-tree"));
  return *snapshot;
}

Result<std::vector<std::string>> unmergedPaths(const std::string& dir) {
  auto out = runGitStdout(Background(), dir, {"diff", "--name-only", "--diff-filter=U", "-z"});
  if (!out) return Fail(out.error());
  return splitZero(*out);
}

// The order matters: --quit forgets the pick without touching files, reset puts the index and
// tracked files back to HEAD, and clean deletes the untracked files that remain, ignored ones
// excepted. Uncommitted work in dir is lost, so it must be a task worktree, not the user's
// directory.
void abortCherryPick(const std::string& dir, const Logger* logger) {
  const std::vector<std::vector<std::string>> steps = {
      {"cherry-pick", "--quit"}, {"reset", "--hard", "HEAD"}, {"clean", "-fdq"}};
  for (const auto& step : steps) {
    GitEnvOutput r = snapshotGitCombined(dir, step);
    if (r.err && logger != nullptr) {
      logger->Warn("execenv: could not restore the task worktree after a failed replay",
                   {{"path", dir}, {"command", step[0]}, {"output", TrimSpaceCopy(r.output)}, {"error", r.err}});
    }
  }
}

Result<std::vector<std::string>> replayUserState(const std::string& path, const std::string& snapshot,
                                                 const Logger* logger, const taskBranchPlan& plan) {
  // A continued branch already had the edits of earlier turns replayed, so only changes since the
  // prior record are wanted; measuring from the base would bring the old ones in again.
  const std::string from = plan.continued ? plan.priorState : plan.base;
  if (from.empty()) {
    return Fail(Errorf("execenv: no baseline to replay the local directory against for branch {}", plan.name));
  }
  // diff --quiet exits with 0 when the trees are equal, so success means nothing to replay. A diff
  // that fails counts as a difference and goes on to the replay.
  if (snapshotGit(path, {"diff", "--quiet", from, snapshot})) return std::vector<std::string>{};
  std::vector<std::string> args = commitIdentityArgs(path);
  // The snapshot's own parent is head, which on a continued branch need not be the starting point.
  // A new commit with the snapshot's tree and from as parent has just the wanted edits as its
  // patch: if README is "a" in from and "b" in the snapshot, and nothing else differs, the pick
  // touches that file alone.
  args.insert(args.end(), {"commit-tree", snapshot + "^{tree}", "-p", from, "-m", "kelm: local directory edits to replay"});
  auto replay = snapshotGit(path, args);
  if (!replay || replay->empty()) {
    Error cause = replay ? Errorf("empty commit hash") : replay.error();
    return Fail(Wrap(cause, "execenv: could not describe your local edits for replay into the task worktree"));
  }
  GitEnvOutput picked = snapshotGitCombined(path, {"cherry-pick", "--no-commit", *replay});
  if (!picked.err) return std::vector<std::string>{};
  auto conflicts = unmergedPaths(path);
  if (!conflicts || conflicts->empty()) {
    abortCherryPick(path, logger);
    return Fail(Wrapf(picked.err,
                      "execenv: could not replay your local edits into the task worktree (the agent would have seen "
                      "a different tree than you have): {}",
                      TrimSpaceCopy(picked.output)));
  }
  // A conflict is handed on only when the branch holds work from earlier turns to reconcile with;
  // on a fresh one it is an error.
  if (!plan.continued) {
    abortCherryPick(path, logger);
    return Fail(Wrapf(picked.err, "execenv: could not replay your local edits onto a fresh task worktree: {}",
                      TrimSpaceCopy(picked.output)));
  }
  // Clears only the pick's bookkeeping. Conflict markers and unmerged index entries stay, as they
  // are what the agent has to resolve.
  GitEnvOutput quit = snapshotGitCombined(path, {"cherry-pick", "--quit"});
  if (logger != nullptr) {
    if (quit.err) {
      logger->Warn("execenv: could not clear the cherry-pick state after a conflicting replay (non-fatal)",
                   {{"path", path}, {"output", TrimSpaceCopy(quit.output)}, {"error", quit.err}});
    }
    logger->Warn(
        "execenv: your local edits since the previous turn conflict with the work on this branch; handing the "
        "conflict to the agent",
        {{"path", path}, {"branch", plan.name}, {"files", conflicts->size()}});
  }
  return *conflicts;
}

Result<std::string> commitBaseline(const std::string& path, bool continued, bool dirty) {
  std::string message;
  // Tested before dirty, so it wins when both are set. PrepareLocalWorktree comes here for a
  // continued turn only if the worktree is dirty.
  if (continued) {
    message = "chore(agent): uncommitted work from the local directory since the previous turn";
  } else if (dirty) {
    message = "chore(agent): baseline \u2014 uncommitted work from the local directory";
  } else {
    message = "chore(agent): baseline \u2014 the task worktree started here";
  }
  if (auto committed = commitEverything(path, message, !dirty); !committed) return Fail(committed.error());
  auto head = snapshotGit(path, {"rev-parse", "--verify", "HEAD"});
  if (!head) return Fail(Wrap(head.error(), "resolve baseline commit"));
  return *head;
}

Result<std::string> localDirWithinRoot(const platform::PathRules& rules, const std::string& root,
                                       const std::string& local) {
  auto rel = rules.Rel(root, local);
  if (!rel) return Fail(Wrapf(rel.error(), "execenv: locate {} inside repo {}", Quote(local), Quote(root)));
  // A name may itself begin with two dots: "..hidden" has 'h' at index 2 and is inside, while
  // "../other" has a separator there and is refused. The size test keeps that index in range.
  if (*rel == ".." || (rel->size() > 2 && rel->starts_with("..") && rules.IsPathSeparator((*rel)[2]))) {
    return Fail(Errorf("execenv: {} is not inside its repository root {}", Quote(local), Quote(root)));
  }
  return *rel;
}

Result<LocalWorktree> PrepareLocalWorktree(const Logger* logger, const LocalWorktreeParams& params) {
  if (params.LocalPath.empty()) return Fail(Errorf("execenv: local worktree requires a local path"));
  if (params.EnvRoot.empty()) return Fail(Errorf("execenv: local worktree requires an env root"));
  if (params.TaskID.empty()) return Fail(Errorf("execenv: local worktree requires a task id"));
  auto root = resolveGitRoot(params.LocalPath);
  if (!root) return Fail(root.error());
  const std::string local = snapshotResolvedOrSame(params.LocalPath);
  auto rel = localDirWithinRoot(platform::HostPathRules(), *root, local);
  if (!rel) return Fail(rel.error());
  const std::string path = platform::JoinPath({params.EnvRoot, "worktree"});

  auto release = lockGitRoot(Background(), *root, logger);
  if (!release) return Fail(release.error());
  // Frees the lock on every return below. rollBack is called ahead of those returns, so it still
  // runs under the lock.
  struct unlock {
    GitRootRelease fn;
    ~unlock() {
      if (fn) fn();
    }
  } unlocker{*release};

  // git will not add a worktree over a directory that has contents. Prune comes after the removal
  // and drops records of worktrees whose directories are gone, which could keep a branch marked as
  // checked out.
  if (platform::Lstat(path)) (void)removeLocalWorktreeDir(*root, path, logger);
  if (GitEnvOutput pruned = snapshotGitCombined(*root, {"worktree", "prune"}); pruned.err && logger != nullptr) {
    logger->Warn("execenv: git worktree prune failed (non-fatal)",
                 {{"git_root", *root}, {"output", TrimSpaceCopy(pruned.output)}, {"error", pruned.err}});
  }
  pruneOrphanedStateRefs(*root, logger);
  auto head = snapshotGit(*root, {"rev-parse", "--verify", "HEAD"});
  if (!head) {
    return Fail(Wrapf(head.error(),
                      "execenv: repository {} has no commit to branch from (worktree mode needs at least one commit; "
                      "make an initial commit or switch the resource back to in_place)",
                      Quote(*root)));
  }
  // Runs before the snapshot is taken and before this call adds a branch or worktree, so a refusal
  // has nothing to roll back.
  if (auto st = checkUntrackedReplayable(*root, logger); !st) return Fail(st.error());
  auto snapshot = captureUserSnapshot(*root, params.EnvRoot, *head, logger);
  if (!snapshot) {
    return Fail(Wrapf(snapshot.error(),
                      "execenv: could not capture the uncommitted changes in {}, so the worktree would not match what "
                      "you have on disk",
                      Quote(*root)));
  }
  const taskBranchPlan plan = resolveTaskBranch(*root, *head, logger, params);
  auto added = addLocalWorktree(*root, path, params.TaskID, plan, RealClock());
  if (!added) return Fail(added.error());

  LocalWorktree wt;
  wt.GitRoot = *root;
  wt.Path = path;
  wt.WorkDir = platform::JoinPath({path, *rel});
  wt.Branch = added->branch;
  wt.BaseCommit = plan.base;
  wt.Continued = plan.continued;
  wt.createdBranch = added->created;
  wt.userState = *snapshot;
  wt.priorState = plan.priorState;
  wt.owner = plan.owner;
  wt.tracksState = plan.tracksState && added->branch == plan.name;

  // The worktree goes first because git refuses to delete a branch that is checked out. A branch
  // that this call did not create is kept, with the work on it.
  auto rollBack = [&] {
    (void)removeLocalWorktreeDir(*root, path, logger);
    if (wt.createdBranch) dropBranch(*root, wt.Branch, logger);
  };
  auto conflicts = replayUserState(path, *snapshot, logger, plan);
  if (!conflicts) {
    rollBack();
    return Fail(conflicts.error());
  }
  wt.ReplayConflicts = *conflicts;
  wt.snapshotPending = !conflicts->empty();
  // Compares HEAD with the snapshot, not with what was replayed: an edit made before the first
  // turn and still uncommitted sets this again on a later turn that replays nothing.
  wt.DirtyBaseCaptured = !snapshotGit(*root, {"diff", "--quiet", *head, *snapshot}).has_value();
  if (conflicts->empty()) {
    auto dirty = worktreeIsDirty(path);
    if (!dirty) {
      rollBack();
      return Fail(Wrapf(dirty.error(), "execenv: could not inspect the prepared worktree for {}", Quote(*root)));
    }
    // A fresh branch gets a baseline even when clean, as an empty commit. A continued, clean one
    // gets none and keeps plan.base. Otherwise the replayed edits are committed now, so they are
    // not mistaken for the agent's work.
    if (*dirty || !plan.continued) {
      auto base = commitBaseline(path, wt.Continued, *dirty);
      if (!base) {
        rollBack();
        return Fail(Wrapf(base.error(), "execenv: could not record a baseline commit for the replayed state of {}",
                          Quote(*root)));
      }
      wt.BaseCommit = *base;
    }
    if (auto st = recordState(wt, wt.BaseCommit, logger); !st && logger != nullptr) {
      logger->Warn(
          "execenv: could not record the task branch before the run (non-fatal; Finalize records the delivered tip)",
          {{"branch", wt.Branch}, {"error", st.error()}});
    }
  }
  if (logger != nullptr) {
    logger->Info("execenv: local worktree ready",
                 {{"git_root", wt.GitRoot},
                  {"path", wt.Path},
                  {"branch", wt.Branch},
                  {"base", wt.BaseCommit},
                  {"continued", wt.Continued},
                  {"dirty_base_captured", wt.DirtyBaseCaptured},
                  {"replay_conflicts", wt.ReplayConflicts.size()}});
  }
  return wt;
}

}  // namespace kelm::daemon::execenv
