// Task checkouts made from a bare mirror: the request flow, base
// resolution, linked worktrees, and the steps shared with isolated clones.

#include "daemon/repocache/worktree.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/checkout_identity.h"
#include "daemon/repocache/naming.h"
#include "net/url_redact.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/real_path.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::repocache {

namespace {

// Both prefixes end in a slash, so cutting one off leaves the short branch name: "refs/heads/main"
// gives "main".
constexpr std::string_view kOriginPrefix = "refs/remotes/origin/";
constexpr std::string_view kHeadsPrefix = "refs/heads/";

// The lines of text, without their line ends.
std::vector<std::string_view> splitLines(std::string_view text) {
  // The pieces are views into text, which must outlive them. A final newline adds no empty line,
  // but an empty line inside is kept: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The trimmed, non-empty lines of a git listing.
std::vector<std::string> listLines(std::string_view output) {
  // Copies the lines, so the list stays valid after the git output it came from is gone.
  std::vector<std::string> out;
  for (auto line : splitLines(TrimSpace(output))) {
    std::string_view l = TrimSpace(line);
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

// path made absolute, resolved through links and cleaned; each step that
// fails is skipped.
std::string resolvedPath(const std::string& path) {
  std::string p = path;
  if (auto abs = platform::AbsPath(p)) p = *abs;
  if (auto fin = platform::HostLinkFileSystem().FinalPath(p)) p = *fin;
  return platform::CleanPath(p);
}

}  // namespace

// ---- pure rules -------------------------------------------------------------

std::string WorktreeResultJSON(const WorktreeResult& r) {
  // The ordered variant keeps the keys as inserted; the plain json type would sort them by name.
  nlohmann::ordered_json j;
  j["path"] = r.Path;
  j["branch_name"] = r.BranchName;
  if (!r.Kept.empty()) j["kept"] = r.Kept;
  if (r.UncommittedFiles != 0) j["uncommitted_files"] = r.UncommittedFiles;
  if (r.UnpushedCommits != 0) j["unpushed_commits"] = r.UnpushedCommits;
  if (!r.FetchError.empty()) j["fetch_error"] = r.FetchError;
  return ToJSON(j);
}

std::string taskBranchName(std::string_view agentName, std::string_view taskID) {
  // A repeated request must arrive at the same name, because keepReason compares the checkout's
  // current branch with it.
  return fmt::format("agent/{}/{}", sanitizeName(agentName), taskKey(taskID));
}

bool isTaskBranch(std::string_view current, std::string_view taskBranch) {
  if (current == taskBranch) return true;
  // For the task branch "agent/a/1", "agent/a/1-1700000000" passes. "agent/a/12" fails because the
  // rest, "2", has no dash, and "agent/a/1-" fails because no digit follows.
  if (!current.starts_with(taskBranch)) return false;
  std::string_view rest = current.substr(taskBranch.size());
  if (!rest.starts_with('-')) return false;
  rest.remove_prefix(1);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string keepReason(const WorktreeResult& inspected, std::string_view taskBranch) {
  // The branch is tested first, so a checkout on its task branch that also has changed files
  // reports "task_branch".
  if (isTaskBranch(inspected.BranchName, taskBranch)) return std::string(kKeepTaskBranch);
  if (inspected.UncommittedFiles > 0 || inspected.UnpushedCommits > 0) return std::string(kKeepLocalWork);
  return {};
}

bool isBranchCollisionError(std::string_view errorText) {
  // Callers wrap git's output into the error before asking. If that text were dropped from the
  // wrap, the retry under a suffixed name would not happen.
  return AsciiToLower(errorText).find("a branch named") != std::string::npos;
}

bool isGitWorktree(const std::string& path) {
  // A link at the checkout path would make git act on whatever it names.
  auto dir = platform::Lstat(path);
  if (!dir || !dir->IsDir()) return false;
  auto st = platform::Lstat(platform::JoinPath({path, ".git"}));
  // An isolated clone has a ".git" directory and so answers false here; CreateWorktreeContext
  // therefore has to test for one before it asks this.
  return st && !st->IsDir();
}

bool sameResolvedPath(const std::string& a, const std::string& b) { return resolvedPath(a) == resolvedPath(b); }

// ---- the request --------------------------------------------------------------

std::string Cache::suffixedBranch(const std::string& branch) const {
  // Whole seconds of the cache's clock: "agent/a/1" at second 1700000000 becomes
  // "agent/a/1-1700000000". The suffix must stay a dash and digits, or isTaskBranch would no
  // longer recognise the branch on the next request.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  return fmt::format("{}-{}", branch, secs);
}

Result<WorktreeResult> Cache::CreateWorktree(const WorktreeParams& p) { return CreateWorktreeContext(Background(), p); }

Result<WorktreeResult> Cache::CreateWorktreeContext(const Context& ctx, const WorktreeParams& p) {
  // Errors and logs use this redacted form, since a repository URL can carry credentials.
  const std::string safeURL = net::RedactURL(p.RepoURL);
  // The checkout must be a direct child of the task's work directory: the
  // name comes from an outside URL, and a relative work directory would
  // depend on where the daemon runs.
  if (!platform::IsAbsPath(p.WorkDir)) {
    return Fail(Errorf("work directory must be an absolute path: {}", Quote(p.WorkDir)));
  }
  // A URL beginning with "-" could be read by git as an option, so it is refused along with one
  // that gives no usable child path.
  const std::string path = joinChild(platform::CleanPath(p.WorkDir), repoNameFromURL(p.RepoURL));
  if (path.empty() || p.RepoURL.starts_with('-')) return Fail(Errorf("invalid repository URL {}", Quote(safeURL)));

  // 1. The mirror.
  const std::string mirror = Lookup(p.WorkspaceID, p.RepoURL);
  // A checkout does not create the mirror; a repository that was not synced before is an error
  // here.
  if (mirror.empty()) {
    return Fail(Errorf("repo not found in cache: {} (workspace: {})", safeURL, p.WorkspaceID));
  }

  // 2. The foreground lock, bounded when asked.
  auto lock = lockForRepo(mirror);
  {
    // A separate context carries the wait limit, so that its expiry can be told from the end of
    // the caller's own context. The later steps use ctx again: a short lock wait does not shorten
    // the fetch.
    Context lockCtx = ctx;
    CancelFunc cancelWait;
    if (p.LockWaitTimeout > Duration::zero()) std::tie(lockCtx, cancelWait) = WithTimeout(ctx, p.LockWaitTimeout, *clock_);
    auto st = lock->LockContext(lockCtx);
    if (cancelWait) cancelWait();
    if (!st) {
      // Busy is reported only when the wait limit ran out while the caller was still there. If the
      // caller's context has ended too, the lock's own error goes back.
      if (!ctx.Done() && Is(st.error(), ErrDeadlineExceeded())) {
        return Fail(WrapWithText(ErrRepoBusy(), fmt::format("{}: {}", ErrRepoBusy().Message(), safeURL)));
      }
      return Fail(st.error());
    }
  }
  // Declared after lock, so it is destroyed first, while the lock object still exists. Its scope
  // is the rest of the method: fetch, base choice and checkout form one turn at the mirror.
  repoUnlocker release{*lock};

  // 3.
  if (ctx.Done()) return Fail(Cause(ctx));
  // 4.
  MarkUsed(mirror, &logger_);
  // 5. A failed fetch leaves the mirror as it was: the agent works on what
  // it has rather than not at all, and is told that it may be stale. So does
  // one cut at its bound (a server that accepts and never answers), which
  // the caller sets so that its answer comes well before its client gives
  // up. A fetch that stands for this one (it began, or failed, while this
  // checkout waited for the lock) is not run again.
  std::string fetchError;
  // Three ways on: an earlier fetch that succeeded needs nothing more, one that failed leaves its
  // error as the staleness note, and with none to stand in the mirror is fetched now.
  if (auto standing = fetchStandingFor(mirror, p.AskedAt, p.FetchTimeout)) {
    if (standing->err) {
      Error err = Wrap(standing->err, "not fetched again: the fetch that ended while this checkout waited failed");
      logger_.Warn("repo checkout: fetch failed, agent will see possibly stale code",
                   {net::URLLogField(p.RepoURL), {"error", err}});
      fetchError = err.Message();
    }
  } else if (auto st = fetchMirrorContext(ctx, mirror, p.FetchTimeout); !st) {
    // A fetch that failed because the caller has gone ends the request; it must not be taken for a
    // stale mirror.
    if (ctx.Done()) return Fail(Cause(ctx));
    logger_.Warn("repo checkout: fetch failed, agent will see possibly stale code",
                 {net::URLLogField(p.RepoURL), {"error", st.error()}});
    fetchError = st.error().Message();
  }
  if (ctx.Done()) return Fail(Cause(ctx));

  // 6. The base.
  auto base = resolveBaseRefContext(ctx, mirror, p.Ref);
  // A requested ref that cannot be resolved is an error, while a missing default branch comes back
  // as an empty string and is explained below.
  if (!base) return Fail(base.error());
  if (base->empty()) {
    return Fail(Errorf(
        "cannot resolve default branch for {}: bare cache at {} has no usable refs (origin/* is empty or ambiguous "
        "and bare HEAD has no match). The cache may be corrupted; delete it and retry",
        safeURL, mirror));
  }
  if (ctx.Done()) return Fail(Cause(ctx));

  // 7.
  const std::string branch = taskBranchName(p.AgentName, p.TaskID);

  // The common end of the three checkout kinds. The fetch error is set here, so a kept checkout
  // reports a stale mirror too. An empty readyMessage marks a newly made linked worktree, which
  // has its own log line.
  auto finish = [&](WorktreeResult r, std::string_view readyMessage) -> Result<WorktreeResult> {
    r.FetchError = fetchError;
    if (auto st = finishCheckoutContext(ctx, mirror, r.Path, p); !st) return Fail(st.error());
    if (ctx.Done()) return Fail(Cause(ctx));
    if (readyMessage.empty()) {
      logger_.Info("repo checkout: worktree created",
                   {net::URLLogField(p.RepoURL), {"path", r.Path}, {"branch", r.BranchName}, {"base", *base}});
    } else {
      logCheckoutReady(r, p.RepoURL, *base, readyMessage);
    }
    return r;
  };

  // 8. Isolated clone, asked for or already there.
  if (p.IsolatedGitMetadata || isIsolatedCheckoutContext(ctx, path)) {
    // Must come before the linked worktree test: an existing isolated clone fails that test, and
    // step 10 would then refuse its path as taken. It is updated as a clone even when this request
    // did not ask for one.
    auto r = createOrUpdateIsolatedCheckoutContext(ctx, mirror, p.RepoURL, path, branch, *base, p.Fresh);
    if (!r) return Fail(Wrap(r.error(), "create isolated checkout"));
    return finish(std::move(*r), "repo checkout: isolated checkout ready");
  }
  // 9. An existing linked worktree.
  if (isGitWorktree(path)) {
    auto r = updateExistingCheckoutContext(ctx, path, branch, *base, p.Fresh);
    if (!r) return Fail(Wrap(r.error(), "update existing worktree"));
    return finish(std::move(*r), "repo checkout: existing worktree updated");
  }
  // 10. A new linked worktree.
  auto made = createWorktreeContext(ctx, mirror, path, branch, *base);
  if (!made) return Fail(Wrap(made.error(), "create worktree"));
  WorktreeResult r;
  r.Path = path;
  // The name git accepted, which carries a suffix when the plain task branch already existed.
  r.BranchName = *made;
  return finish(std::move(r), "");
}

Status Cache::finishCheckoutContext(const Context& ctx, const std::string& mirror, const std::string& path,
                                    const WorktreeParams& p) {
  // A missing exclude only risks an agent file showing up as a change; it
  // must not cost the agent its checkout.
  for (std::string_view pattern : checkoutExcludePatterns) (void)excludeFromGitContext(ctx, path, pattern);
  // Unlike the excludes, a failure here fails the whole request, although the checkout is already
  // on disk. The next request for the path then finds it as an existing one.
  if (auto st = isolateWorktreeIdentityContext(ctx, mirror, path); !st) {
    return Fail(Wrap(st.error(), "isolate checkout Git identity"));
  }
  applyCoAuthoredBySettingContext(ctx, path, p.WorkspaceID, p.CoAuthoredByEnabled);
  return {};
}

void Cache::logCheckoutReady(const WorktreeResult& r, const std::string& url, const std::string& base,
                             std::string_view readyMessage) {
  // A kept checkout was not moved, so the log gives the reason and the counts in place of a base,
  // and readyMessage goes unused.
  if (!r.Kept.empty()) {
    logger_.Info("repo checkout: existing checkout kept",
                 {net::URLLogField(url),
                  {"path", r.Path},
                  {"branch", r.BranchName},
                  {"reason", r.Kept},
                  {"uncommitted_files", r.UncommittedFiles},
                  {"unpushed_commits", r.UnpushedCommits}});
    return;
  }
  logger_.Info(readyMessage, {net::URLLogField(url), {"path", r.Path}, {"branch", r.BranchName}, {"base", base}});
}

// ---- bases --------------------------------------------------------------------

Result<std::string> Cache::resolveBaseRefContext(const Context& ctx, const std::string& mirror,
                                                 const std::string& ref) {
  const std::string want(TrimSpace(ref));
  // An empty or blank ref asks for the default branch, where an empty result means that none was
  // found.
  if (want.empty()) return getRemoteDefaultBranchContext(ctx, mirror);
  // A ref beginning with "-" would reach git as an option; no ref name
  // starts that way.
  if (!want.starts_with('-')) {
    // For "v1" the order is "refs/remotes/origin/v1", "refs/tags/v1", then "v1" as written, which
    // also admits a commit hash. An origin branch therefore wins over a tag of the same name.
    for (const std::string& candidate :
         {fmt::format("{}{}", kOriginPrefix, want), fmt::format("refs/tags/{}", want), want}) {
      // The "^{commit}" suffix follows an annotated tag to its commit and rejects a name that
      // leads to a file or tree. The call returns an error, so the negation means that git found
      // it.
      if (!runGitWithTimeoutContext(ctx, gitTimeout_,
                                    {"-C", mirror, "rev-parse", "--verify", "--quiet", candidate + "^{commit}"})) {
        return candidate;
      }
    }
  }
  return Fail(Errorf("cannot resolve requested ref {} in repo cache at {}", Quote(want), mirror));
}

std::string Cache::bareHeadBranchContext(const Context& ctx, const std::string& mirror) {
  auto head = runGitOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", mirror, "symbolic-ref", "HEAD"});
  // A detached HEAD is no symbolic ref, so git fails here and the mirror counts as having no
  // branch of its own.
  if (head.err) return {};
  std::string ref(TrimSpace(head.output));
  if (ref.empty() || ref.starts_with('-')) return {};
  // HEAD can name a branch that does not exist, as in an empty repository; such a name would be
  // useless as a base.
  if (runGitWithTimeoutContext(ctx, gitTimeout_, {"-C", mirror, "rev-parse", "--verify", ref})) return {};
  return ref;
}

std::string Cache::getRemoteDefaultBranchContext(const Context& ctx, const std::string& mirror) {
  // Applied to the names tried in steps 1 to 3, because a symbolic ref can still point at a branch
  // that has since been deleted.
  auto verifies = [&](const std::string& ref) {
    return !ref.empty() && !ref.starts_with('-') &&
           !runGitWithTimeoutContext(ctx, gitTimeout_, {"-C", mirror, "rev-parse", "--verify", ref});
  };
  // 1. origin's HEAD.
  auto originHead =
      runGitOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", mirror, "symbolic-ref", "refs/remotes/origin/HEAD"});
  if (!originHead.err) {
    std::string ref(TrimSpace(originHead.output));
    if (verifies(ref)) return ref;
  }
  // 2.
  for (const char* ref : {"refs/remotes/origin/main", "refs/remotes/origin/master"}) {
    // The order matters when both exist: "main" is taken before "master".
    if (verifies(ref)) return ref;
  }
  // 3. origin's branch of the mirror's own HEAD.
  const std::string bareHead = bareHeadBranchContext(ctx, mirror);
  if (bareHead.starts_with(kHeadsPrefix)) {
    // A mirror HEAD of "refs/heads/dev" leads to "refs/remotes/origin/dev", the fetched state, in
    // preference to the mirror's own branch.
    std::string ref = fmt::format("{}{}", kOriginPrefix, bareHead.substr(kHeadsPrefix.size()));
    if (verifies(ref)) return ref;
  }
  // 4-5. The only origin branch, or the mirror's own branch when origin has
  // none at all.
  auto listed = runGitOutputWithTimeoutContext(
      ctx, gitTimeout_, {"-C", mirror, "for-each-ref", "--format=%(refname)", std::string(kOriginPrefix)});
  std::vector<std::string> refs;
  if (!listed.err) {
    for (auto& ref : listLines(listed.output)) {
      // origin's HEAD is a pointer to another listed branch; counting it would make a mirror with
      // one branch look as if it had two.
      if (ref != "refs/remotes/origin/HEAD") refs.push_back(std::move(ref));
    }
  }
  // With two or more branches and none singled out above, the answer stays empty. The caller turns
  // that into an error, since a guess could put the agent on the wrong code.
  if (refs.size() == 1) return refs[0];
  if (refs.empty() && !bareHead.empty()) return bareHead;
  return {};
}

// ---- linked worktrees -----------------------------------------------------------

GitOutput Cache::runWorktreeAddContext(const Context& ctx, const std::string& mirror, const std::string& path,
                                       const std::string& branch, const std::string& base) {
  // The -b option makes git refuse an existing branch, which is the collision that
  // createWorktreeContext looks for in the wrapped output.
  auto r = runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_,
                                                  {"-C", mirror, "worktree", "add", "-b", branch, path, base});
  if (r.err) r.err = Wrapf(r.err, "git worktree add: {}", gitOutputForError(r.output));
  return r;
}

Result<std::string> Cache::createWorktreeContext(const Context& ctx, const std::string& mirror,
                                                 const std::string& path, const std::string& branch,
                                                 const std::string& base) {
  // Goes on only when the path is known to be absent. A dangling link counts as present because
  // links are not followed, and a path that cannot be examined is refused too.
  if (auto st = platform::Lstat(path); st || !platform::IsNotExist(st.error())) {
    return Fail(Errorf("worktree path already exists and is not a valid git worktree: {}", path));
  }
  auto r = runWorktreeAddContext(ctx, mirror, path, branch, base);
  if (!r.err) return branch;
  // Only a taken name is worth a second try; another failure would just repeat under the new name.
  if (!isBranchCollisionError(r.err.Message())) return Fail(r.err);
  // Linked worktrees share the mirror's branches, so the task's branch may remain from an earlier
  // checkout. It is left untouched, and the new work starts on a suffixed name. There is one
  // retry.
  const std::string suffixed = suffixedBranch(branch);
  auto retry = runWorktreeAddContext(ctx, mirror, path, suffixed, base);
  if (retry.err) return Fail(retry.err);
  return suffixed;
}

Result<WorktreeResult> Cache::updateExistingCheckoutContext(const Context& ctx, const std::string& path,
                                                            const std::string& branch, const std::string& start,
                                                            bool fresh) {
  // With fresh set nothing is inspected, and local changes in the checkout are discarded without a
  // report.
  if (!fresh) {
    auto inspected = inspectCheckoutContext(ctx, path);
    // When the checkout's state cannot be read, stop: going on to the reset could destroy work
    // that nobody has seen.
    if (!inspected) return Fail(inspected.error());
    if (auto reason = keepReason(*inspected, branch); !reason.empty()) {
      inspected->Kept = std::move(reason);
      return inspected;
    }
  }
  auto made = updateExistingWorktreeContext(ctx, path, branch, start);
  if (!made) return Fail(made.error());
  // A new result, not the inspected one, so Kept stays empty and the counts stay 0, as they
  // describe kept checkouts.
  WorktreeResult r;
  r.Path = path;
  r.BranchName = *made;
  return r;
}

Result<std::string> Cache::updateExistingWorktreeContext(const Context& ctx, const std::string& path,
                                                         const std::string& branch, const std::string& start) {
  // Reset drops changes to tracked files, and clean then removes untracked files and directories;
  // ignored files stay, as -x is not given. Both run before the checkout, because leftovers could
  // make git refuse to switch branches.
  auto reset = runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", path, "reset", "--hard"});
  if (reset.err) return Fail(Wrapf(reset.err, "git reset --hard: {}", gitOutputForError(reset.output)));
  auto clean = runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", path, "clean", "-fd"});
  if (clean.err) return Fail(Wrapf(clean.err, "git clean -fd: {}", gitOutputForError(clean.output)));
  return checkoutNewBranchContext(ctx, path, branch, start);
}

Result<std::string> Cache::checkoutNewBranchContext(const Context& ctx, const std::string& path,
                                                    const std::string& branch, const std::string& start) {
  auto r = runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", path, "checkout", "-b", branch, start});
  if (!r.err) return branch;
  Error err = Wrapf(r.err, "git checkout -b: {}", gitOutputForError(r.output));
  // Same rule as for a new worktree: one retry under a suffixed name, and only for a collision.
  // The existing branch may hold commits, so it is not reset or reused.
  if (!isBranchCollisionError(err.Message())) return Fail(err);
  const std::string suffixed = suffixedBranch(branch);
  auto retry =
      runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", path, "checkout", "-b", suffixed, start});
  if (retry.err) return Fail(Wrapf(retry.err, "git checkout -b (retry): {}", gitOutputForError(retry.output)));
  return suffixed;
}

Result<WorktreeResult> Cache::inspectCheckoutContext(const Context& ctx, const std::string& path) {
  WorktreeResult r;
  r.Path = path;
  auto head = runGitOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", path, "symbolic-ref", "--quiet", "HEAD"});
  // A detached HEAD makes git fail quietly, which is no error here: the branch stays empty, and
  // keepReason then decides on files and commits alone.
  if (!head.err) {
    std::string_view ref = TrimSpace(head.output);
    if (ref.starts_with(kHeadsPrefix)) ref.remove_prefix(kHeadsPrefix.size());
    r.BranchName = std::string(ref);
  }
  // Without this untracked mode git prints a new directory as one line; with it, three new files
  // in that directory count as 3.
  auto status = runGitOutputWithTimeoutContext(ctx, gitTimeout_,
                                               {"-C", path, "status", "--porcelain", "--untracked-files=all"});
  if (status.err) return Fail(Wrapf(status.err, "inspect existing checkout {}: git status", path));
  for (auto line : splitLines(status.output)) {
    if (!line.empty()) ++r.UncommittedFiles;
  }
  auto unpushed = countUnpushedCommitsContext(ctx, path, "HEAD");
  if (!unpushed) return Fail(Wrapf(unpushed.error(), "inspect existing checkout {}", path));
  r.UnpushedCommits = *unpushed;
  return r;
}

Result<int> Cache::countUnpushedCommitsContext(const Context& ctx, const std::string& repo, const std::string& rev) {
  // Counts the commits reachable from rev but from no remote-tracking ref. Two commits made on top
  // of origin's branch give 2, and a branch sitting on a fetched commit gives 0.
  auto r = runGitOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", repo, "rev-list", "--count", rev, "--not", "--remotes"});
  if (r.err) return Fail(Wrapf(r.err, "count unpushed commits on {}", rev));
  auto n = Atoi(TrimSpace(r.output));
  if (!n) return Fail(Wrapf(n.error(), "count unpushed commits on {}", rev));
  // Checked before the cast, since a larger value would be cut to a wrong count, and a false 0
  // would let the checkout be reset.
  if (*n < 0 || *n > std::numeric_limits<int>::max()) {
    return Fail(Wrapf(Errorf("count {} out of range", *n), "count unpushed commits on {}", rev));
  }
  return static_cast<int>(*n);
}

Status Cache::removeLinkedWorktreeContext(const Context& ctx, const std::string& mirror, const std::string& path) {
  auto common = runGitOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", path, "rev-parse", "--git-common-dir"});
  if (common.err) return Fail(Wrap(common.err, "resolve linked worktree common dir"));
  std::string commonDir(TrimSpace(common.output));
  // Git may answer with a path relative to the directory it ran in, so it is joined to the
  // checkout's path and not to the daemon's own directory.
  if (!platform::IsAbsPath(commonDir)) commonDir = platform::JoinPath({path, commonDir});
  // Removing a worktree through another repository would act on a checkout
  // this cache does not own.
  if (!sameResolvedPath(commonDir, mirror)) {
    return Fail(Errorf("linked worktree common dir {} does not match cache {}", commonDir, mirror));
  }
  // Run from the mirror, because the directory at path is about to disappear. The --force option
  // removes a worktree even with changed files, so a caller has to settle beforehand whether its
  // work may go.
  auto r =
      runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", mirror, "worktree", "remove", "--force", path});
  if (r.err) return Fail(Wrapf(r.err, "remove linked worktree: {}", gitOutputForError(r.output)));
  return {};
}

Status Cache::deleteLocalBranchesUnderContext(const Context& ctx, const std::string& repo, const std::string& prefix,
                                              const keepRefFunc& keep) {
  auto listed =
      runGitOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", repo, "for-each-ref", "--format=%(refname)", prefix});
  if (listed.err) return Fail(Wrap(listed.err, "list local branches"));
  // The list is complete before the first deletion. An error stops the loop, and branches deleted
  // up to then stay deleted.
  for (const auto& ref : listLines(listed.output)) {
    // An empty keep function spares nothing: each branch listed under the prefix is deleted.
    if (keep) {
      auto kept = keep(ref);
      if (!kept) return Fail(kept.error());
      if (*kept) continue;
    }
    // This removes the ref directly, without the merged and checked-out tests of "git branch -d".
    // The keep function is therefore the one guard for unpushed commits and for the current
    // branch.
    auto r = runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", repo, "update-ref", "-d", ref});
    if (r.err) return Fail(Wrapf(r.err, "delete local branch {}: {}", ref, gitOutputForError(r.output)));
  }
  return {};
}

Status Cache::deleteStaleAgentBranchesContext(const Context& ctx, const std::string& checkout,
                                              const std::string& currentBranch) {
  // The listing prints full ref names, so the current branch needs its prefix for the comparison
  // to match.
  const std::string current = fmt::format("{}{}", kHeadsPrefix, currentBranch);
  return deleteLocalBranchesUnderContext(ctx, checkout, "refs/heads/agent/", [&](const std::string& ref) -> Result<bool> {
    if (ref == current) return true;
    // A count that fails is passed on as an error and ends the clean-up, so a branch whose commits
    // could not be counted is not deleted.
    auto n = countUnpushedCommitsContext(ctx, checkout, ref);
    if (!n) return Fail(n.error());
    // Commits that no remote-tracking ref contains may exist nowhere else, so one is enough to
    // keep the branch.
    return *n > 0;
  });
}

}  // namespace kelm::daemon::repocache
