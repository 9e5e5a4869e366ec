// Cloning and fetching the bare mirrors of a workspace.

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/naming.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/remove_all.h"

namespace kelm::daemon::repocache {

Result<std::string> Cache::readFetchRefspecContext(const Context& ctx, const std::string& barePath) {
  auto r = runGitOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", barePath, "config", "--get", "remote.origin.fetch"});
  if (r.err) {
    if (isExitStatus(r.err, 1)) return std::string();
    return Fail(Wrap(r.err, "read remote.origin.fetch"));
  }
  return std::string(TrimSpace(r.output));
}

Status Cache::setFetchRefspecContext(const Context& ctx, const std::string& barePath) {
  auto r = runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_,
                                                  {"-C", barePath, "config", "remote.origin.fetch", kOriginFetchRefspec});
  if (r.err) return Fail(Wrapf(r.err, "set remote.origin.fetch: {}", gitOutputForError(r.output)));
  return {};
}

Status Cache::runGitFetchContext(const Context& ctx, const std::string& barePath) {
  auto r = runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_, {"-C", barePath, "fetch", "origin"});
  if (r.err) return Fail(Wrapf(r.err, "git fetch: {}", gitOutputForError(r.output)));
  return {};
}

Status Cache::ensureRemoteTrackingLayoutContext(const Context& ctx, const std::string& barePath) {
  auto current = readFetchRefspecContext(ctx, barePath);
  if (!current) return Fail(current.error());
  constexpr std::string_view kWanted = kOriginFetchRefspec;
  if (*current == kWanted || *current == kWanted.substr(1)) return {};
  // Not set (a plain bare clone) or something else: move the mirror to the
  // layout checkouts resolve their bases from, and fill it at once.
  if (auto st = setFetchRefspecContext(ctx, barePath); !st) return st;
  if (auto st = runGitFetchContext(ctx, barePath); !st) {
    return Fail(Wrap(st.error(), "backfill fetch after refspec migration"));
  }
  (void)runGitWithTimeoutContext(ctx, gitTimeout_, {"-C", barePath, "remote", "set-head", "origin", "--auto"});
  return {};
}

Status Cache::gitFetchContext(const Context& ctx, const std::string& barePath) {
  if (auto st = ensureRemoteTrackingLayoutContext(ctx, barePath); !st) {
    return Fail(Wrap(st.error(), "ensure refspec"));
  }
  if (auto st = runGitFetchContext(ctx, barePath); !st) return st;
  (void)runGitWithTimeoutContext(ctx, gitTimeout_, {"-C", barePath, "remote", "set-head", "origin", "--auto"});
  return {};
}

Status Cache::gitCloneBareContext(const Context& ctx, const std::string& url, const std::string& barePath) {
  auto r = runGitCombinedOutputWithTimeoutContext(ctx, gitTimeout_, {"clone", "--bare", url, barePath});
  if (r.err) {
    // A half-made mirror (or a foreign directory git refused to clone into)
    // would be taken for a mirror or block the next clone.
    (void)platform::RemoveAll(barePath);
    return Fail(Wrapf(r.err, "git clone --bare: {}", gitOutputForError(r.output)));
  }
  if (auto st = ensureRemoteTrackingLayoutContext(ctx, barePath); !st) {
    (void)platform::RemoveAll(barePath);
    return Fail(Wrap(st.error(), "configure fetch refspec"));
  }
  return {};
}

Status Cache::syncOne(const Context& ctx, const std::string& wsDir, const std::string& url) {
  const std::string safeURL = redactURL(url);
  const std::string barePath = joinChild(wsDir, bareDirName(url));
  // A URL beginning with "-" would reach git as an option.
  if (barePath.empty() || url.starts_with('-')) {
    Error err = Errorf("invalid repository URL {}", Quote(safeURL));
    logger_.Error("repo cache: clone failed", {{"url", safeURL}, {"error", err}});
    return Fail(err);
  }
  auto lock = lockForRepo(barePath);
  if (auto st = lock->LockContext(ctx); !st) return st;
  repoUnlocker release{*lock};
  if (isBareRepo(barePath)) {
    logger_.Info("repo cache: fetching", {{"url", safeURL}, {"path", barePath}});
    if (auto st = gitFetchContext(ctx, barePath); !st) {
      logger_.Warn("repo cache: fetch failed", {{"url", safeURL}, {"error", st.error()}});
      return st;
    }
    return {};
  }
  logger_.Info("repo cache: cloning", {{"url", safeURL}, {"path", barePath}});
  if (auto st = gitCloneBareContext(ctx, url, barePath); !st) {
    logger_.Error("repo cache: clone failed", {{"url", safeURL}, {"error", st.error()}});
    return st;
  }
  return {};
}

Status Cache::SyncContext(const Context& ctx, const std::string& workspaceID, const std::vector<RepoInfo>& repos) {
  const std::string wsDir = workspaceDir(workspaceID);
  if (wsDir.empty()) return Fail(Errorf("invalid workspace id {}", Quote(workspaceID)));
  if (auto st = platform::MkdirAll(wsDir, 0755); !st) return Fail(Wrap(st.error(), "create workspace cache dir"));
  Error first;
  for (const auto& repo : repos) {
    if (ctx.Done()) return Fail(Cause(ctx));
    if (repo.URL.empty()) continue;
    auto st = syncOne(ctx, wsDir, repo.URL);
    if (st) continue;
    // The lock wait ended with the context: stop here, with its cause.
    if (ctx.Done() && st.error() == Cause(ctx)) return st;
    if (!first) first = st.error();
  }
  if (first) return Fail(first);
  return {};
}

Status Cache::Sync(const std::string& workspaceID, const std::vector<RepoInfo>& repos) {
  return SyncContext(Background(), workspaceID, repos);
}

Status Cache::Fetch(const std::string& barePath) {
  return WithRepoLock(barePath, [&] { return gitFetchContext(Background(), barePath); });
}

}  // namespace kelm::daemon::repocache
