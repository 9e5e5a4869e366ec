// Isolated checkouts: a full local clone of the mirror with git metadata of
// its own, whose origin is the real repository and whose remote-tracking
// refs and tags are copied from the mirror.

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/naming.h"
#include "net/url_redact.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/remove_all.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::repocache {

namespace {

// This key and value in a clone's own config are how a later call recognises it. If either
// changes, checkouts already on disk no longer match.
constexpr const char* kCheckoutModeKey = "kelm.checkout-mode";
constexpr const char* kCheckoutModeIsolated = "isolated";
// The clone's remote gets a name other than "origin", so it can be removed with its tracking refs
// before "origin" is added for the real repository.
constexpr const char* kCloneRemote = "kelm-cache";

}  // namespace

Result<std::string> Cache::resolveCommitContext(const Context& ctx, const std::string& mirror,
                                                const std::string& base) {
  // The "^{commit}" suffix peels an annotated tag to its commit and makes git refuse a base that
  // names a tree or a blob.
  auto r = runGitOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", mirror, "rev-parse", "--verify", base + "^{commit}"});
  if (r.err) return Fail(Wrapf(r.err, "resolve checkout base {}", Quote(base)));
  std::string commit(TrimSpace(r.output));
  if (commit.empty()) return Fail(Errorf("resolve checkout base {}: empty commit", Quote(base)));
  return commit;
}

// Path and ".git" must both be real directories before git is asked. Without a ".git" there, git
// would search the parent directories and could answer from another repository's config. Any git
// failure, a timeout included, counts as "not isolated".
bool Cache::isIsolatedCheckoutContext(const Context& ctx, const std::string& path) {
  auto dir = platform::Lstat(path);
  if (!dir || !dir->IsDir()) return false;
  auto dotGit = platform::Lstat(platform::JoinPath({path, ".git"}));
  if (!dotGit || !dotGit->IsDir()) return false;
  auto r = runGitOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", path, "config", "--get", kCheckoutModeKey});
  return !r.err && TrimSpace(r.output) == kCheckoutModeIsolated;
}

bool Cache::isPartialCloneContext(const Context& ctx, const std::string& mirror) {
  auto r = runGitOutputWithTimeoutContext(ctx, std::min(gitTimeout_, kGitPartialCloneProbeTimeout),
                                          {"-C", mirror, "config", "--get", "remote.origin.promisor"});
  // A mirror without the key makes git exit with status 1, which reads as a full clone, as does
  // any other failure of the probe.
  return !r.err && TrimSpace(r.output) == "true";
}

// Makes origin the place from which git fetches missing blobs on demand. A partial mirror may lack
// blobs a checkout needs, so this has to be set before files are written, and origin must already
// have its URL.
Status Cache::configurePromisorRemoteContext(const Context& ctx, const std::string& path) {
  for (auto [key, value] : {std::pair{"remote.origin.promisor", "true"},
                            std::pair{"remote.origin.partialclonefilter", "blob:none"}}) {
    auto r = runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", path, "config", key, value});
    if (r.err) return Fail(Wrapf(r.err, "set {}: {}", key, gitOutputForError(r.output)));
  }
  return {};
}

Status Cache::setIsolatedCheckoutOriginContext(const Context& ctx, const std::string& path, const std::string& url) {
  auto r = runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", path, "remote", "set-url", "origin", url});
  if (r.err) return Fail(Wrapf(r.err, "set origin remote: {}", gitOutputForError(r.output)));
  return {};
}

Status Cache::syncIsolatedCheckoutRefsContext(const Context& ctx, const std::string& mirror, const std::string& path,
                                              const std::string& base) {
  // Fetching from the mirror's path leaves the configured remotes out of it. "--no-tags" only
  // stops automatic tag following; the tags come through their own refspec, and the leading "+"
  // lets moved branches and tags overwrite the local ones.
  auto refs = runGitCombinedOutputWithTimeoutContext(
      ctx, gitTimeout_,
      {"-C", path, "fetch", "--force", "--no-tags", mirror, "+refs/remotes/origin/*:refs/remotes/origin/*",
       "+refs/tags/*:refs/tags/*"});
  if (refs.err) return Fail(Wrapf(refs.err, "sync cache refs: {}", gitOutputForError(refs.output)));
  // The base may be neither a branch nor a tag (a bare commit id); its
  // objects must be here all the same.
  auto fetched =
      runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", path, "fetch", "--force", "--no-tags", mirror, base});
  if (fetched.err) return Fail(Wrapf(fetched.err, "fetch checkout base: {}", gitOutputForError(fetched.output)));
  return {};
}

Result<WorktreeResult> Cache::createOrUpdateIsolatedCheckoutContext(const Context& ctx, const std::string& mirror,
                                                                    const std::string& url, const std::string& path,
                                                                    const std::string& branch,
                                                                    const std::string& base, bool fresh) {
  // The URL becomes an argument of "remote add" and "remote set-url".
  if (url.starts_with('-')) return Fail(Errorf("invalid repository URL {}", Quote(net::RedactURL(url))));
  // The base is resolved in the mirror before anything at path changes, so an unknown base fails
  // with the existing checkout intact. From here on the commit id is what gets checked out, even
  // if the mirror's branch moves meanwhile.
  auto commit = resolveCommitContext(ctx, mirror, base);
  if (!commit) return Fail(commit.error());

  // 2. An isolated checkout already there: refreshed, then kept or reset.
  if (isIsolatedCheckoutContext(ctx, path)) {
    if (auto st = setIsolatedCheckoutOriginContext(ctx, path, url); !st) return Fail(st.error());
    if (isPartialCloneContext(ctx, mirror)) {
      if (auto st = configurePromisorRemoteContext(ctx, path); !st) return Fail(st.error());
    }
    if (auto st = syncIsolatedCheckoutRefsContext(ctx, mirror, path, base); !st) return Fail(st.error());
    auto r = updateExistingCheckoutContext(ctx, path, branch, *commit, fresh);
    // A checkout that was kept is returned as it is, with its other branches not pruned.
    if (!r || !r->Kept.empty()) return r;
    if (auto st = deleteStaleAgentBranchesContext(ctx, path, r->BranchName); !st) {
      logger_.Warn("repo checkout: prune stale branches failed (non-fatal)", {{"error", st.error()}});
    }
    return r;
  }

  // 3. A linked worktree there: converted, unless it is to be kept.
  std::string carried;
  if (isGitWorktree(path)) {
    auto inspected = inspectCheckoutContext(ctx, path);
    if (!inspected) return Fail(inspected.error());
    if (!fresh) {
      // Only a call without fresh can keep the worktree. The result then carries the reason in
      // Kept, and no conversion takes place.
      if (auto reason = keepReason(*inspected, branch); !reason.empty()) {
        inspected->Kept = std::move(reason);
        return inspected;
      }
    }
    // A branch with unpushed commits has to survive the conversion. createIsolatedCheckoutContext
    // fetches it from the mirror afterwards, so removing the worktree must leave the branch there.
    if (!inspected->BranchName.empty() && inspected->UnpushedCommits > 0) carried = inspected->BranchName;
    if (auto st = removeLinkedWorktreeContext(ctx, mirror, path); !st) return Fail(st.error());
  }

  // 5. Only an empty place gets a clone; anything else is not ours.
  auto st = platform::Lstat(path);
  // Lstat succeeds for a dangling link as well, so that blocks the clone too. Of the errors, only
  // "does not exist" lets it go ahead; any other leaves open what is at path.
  if (st) return Fail(Errorf("checkout path already exists and is not a Tevalon isolated checkout: {}", path));
  if (!platform::IsNotExist(st.error())) return Fail(Wrap(st.error(), "stat checkout path"));
  auto made = createIsolatedCheckoutContext(ctx, mirror, url, path, branch, base, *commit, carried);
  if (!made) return Fail(made.error());
  WorktreeResult r;
  r.Path = path;
  r.BranchName = *made;
  return r;
}

// Clones the mirror, then turns the clone into a repository of its own: remotes first, then refs,
// files, branches and the marker, and last the task branch. Each step relies on the ones before
// it. The result is the branch name that checkoutNewBranchContext reports, which the caller passes
// on in place of the requested one.
Result<std::string> Cache::createIsolatedCheckoutContext(const Context& ctx, const std::string& mirror,
                                                         const std::string& url, const std::string& path,
                                                         const std::string& branch, const std::string& base,
                                                         const std::string& commit, const std::string& carried) {
  // "--no-hardlinks" copies the object files, so the checkout shares none with the mirror. Files
  // and tags are left out because the steps below bring them in: the tags with the ref sync, the
  // files with the checkout of commit.
  auto clone = runGitCombinedOutputWithTimeoutContext(
      ctx, gitTimeout_,
      {"clone", "--local", "--no-checkout", "--no-tags", "--no-hardlinks", "--origin", kCloneRemote, mirror, path});
  if (clone.err) return Fail(Wrapf(clone.err, "git clone --local: {}", gitOutputForError(clone.output)));

  // From here on a failure leaves nothing behind: a half-made clone would
  // pass for an isolated checkout, or block the next attempt.
  auto fail = [&](Error err) -> Result<std::string> {
    // A failed removal is only logged, so the caller still gets the error that stopped the
    // checkout.
    if (auto rm = platform::RemoveAll(path); !rm) {
      logger_.Warn("repo checkout: remove failed isolated checkout", {{"path", path}, {"error", rm.error()}});
    }
    return Fail(std::move(err));
  };
  auto step = [&](std::vector<std::string> args, std::string_view what) -> Error {
    auto r = runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_, args);
    if (r.err) return Wrapf(r.err, "{}: {}", what, gitOutputForError(r.output));
    return {};
  };

  if (auto err = step({"-C", path, "remote", "remove", kCloneRemote}, "remove cache remote")) return fail(err);
  if (auto err = step({"-C", path, "remote", "add", "origin", url}, "add origin remote")) return fail(err);
  // This comes before the sync and the checkout, which may meet blobs that a partial mirror
  // doesn't have.
  if (isPartialCloneContext(ctx, mirror)) {
    if (auto st = configurePromisorRemoteContext(ctx, path); !st) return fail(st.error());
  }
  if (auto st = syncIsolatedCheckoutRefsContext(ctx, mirror, path, base); !st) return fail(st.error());
  // Detaching leaves HEAD on no branch, so every local branch can be deleted next without removing
  // the one checked out.
  if (auto err = step({"-C", path, "checkout", "--detach", commit}, "git checkout --detach")) return fail(err);
  // The clone's own branches are the mirror's; the task works only on its
  // task branch (and a carried one).
  if (auto st = deleteLocalBranchesUnderContext(ctx, path, "refs/heads/", nullptr); !st) return fail(st.error());
  // The carried branch is fetched after the deletion, which would otherwise remove it again. For
  // "agent/x" the refspec is "refs/heads/agent/x:refs/heads/agent/x", which recreates the branch
  // under the same name with its unpushed commits.
  if (!carried.empty()) {
    const std::string ref = "refs/heads/" + carried;
    if (auto err = step({"-C", path, "fetch", "--no-tags", mirror, ref + ":" + ref}, "carry branch " + carried)) {
      return fail(err);
    }
  }
  if (auto err = step({"-C", path, "config", kCheckoutModeKey, kCheckoutModeIsolated}, "mark isolated checkout")) {
    return fail(err);
  }
  // The marker is already set at this point, so a failure here must go through fail as well;
  // otherwise the next call would take the clone, still without its task branch, for a finished
  // checkout.
  auto made = checkoutNewBranchContext(ctx, path, branch, commit);
  if (!made) return fail(made.error());
  return made;
}

}  // namespace kelm::daemon::repocache
