// Cloning and fetching the bare mirrors of a workspace.

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/naming.h"
#include "net/url_redact.h"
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

Status Cache::fetchMirrorContext(const Context& ctx, const std::string& barePath, Duration bound) {
  Context fetchCtx = ctx;
  CancelFunc cancelFetch;
  if (bound > Duration::zero()) std::tie(fetchCtx, cancelFetch) = WithTimeout(ctx, bound, *clock_);
  const TimePoint started = clock_->Now();
  auto st = gitFetchContext(fetchCtx, barePath);
  const bool cut = fetchCtx.Done() && !ctx.Done();
  if (cancelFetch) cancelFetch();
  // One that its caller gave up tells nothing about the server.
  if (ctx.Done()) return st;
  Error err;
  if (!st) {
    // The git runner would name its own limit, not this bound.
    err = cut ? WrapWithText(st.error(), fmt::format("git fetch did not finish within {}",
                                                     FormatDuration(std::chrono::ceil<std::chrono::seconds>(bound))))
              : st.error();
  }
  {
    std::lock_guard l(syncsMu_);
    lastFetch_[barePath] = fetchOutcome{started, clock_->Now(), err};
  }
  if (err) return Fail(err);
  return {};
}

std::optional<Cache::fetchOutcome> Cache::fetchStandingFor(const std::string& barePath,
                                                           const std::optional<TimePoint>& askedAt) const {
  if (!askedAt) return std::nullopt;
  std::lock_guard l(syncsMu_);
  auto it = lastFetch_.find(barePath);
  if (it == lastFetch_.end()) return std::nullopt;
  const fetchOutcome& last = it->second;
  if (last.started >= *askedAt || (last.err && last.ended >= *askedAt)) return last;
  return std::nullopt;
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
  const std::string safeURL = net::RedactURL(url);
  const std::string barePath = joinChild(wsDir, bareDirName(url));
  // A URL beginning with "-" would reach git as an option.
  if (barePath.empty() || url.starts_with('-')) {
    Error err = Errorf("invalid repository URL {}", Quote(safeURL));
    logger_.Error("repo cache: clone failed", {net::URLLogField(url), {"error", err}});
    return Fail(err);
  }
  auto lock = lockForRepo(barePath);
  if (auto st = lock->LockContext(ctx); !st) return st;
  repoUnlocker release{*lock};
  if (isBareRepo(barePath)) {
    logger_.Info("repo cache: fetching", {net::URLLogField(url), {"path", barePath}});
    if (auto st = fetchMirrorContext(ctx, barePath, syncFetchTimeout_); !st) {
      logger_.Warn("repo cache: fetch failed", {net::URLLogField(url), {"error", st.error()}});
      return st;
    }
    return {};
  }
  // From here until the clone has ended the folder is no mirror yet, even
  // once git has written its HEAD.
  {
    std::lock_guard l(syncsMu_);
    clonesUnderWay_.insert(barePath);
  }
  struct cloneEnd {
    Cache& c;
    const std::string& path;
    ~cloneEnd() {
      std::lock_guard l(c.syncsMu_);
      c.clonesUnderWay_.erase(path);
    }
  } ended{*this, barePath};
  if (beforeClone) beforeClone(barePath);
  logger_.Info("repo cache: cloning", {net::URLLogField(url), {"path", barePath}});
  if (auto st = gitCloneBareContext(ctx, url, barePath); !st) {
    logger_.Error("repo cache: clone failed", {net::URLLogField(url), {"error", st.error()}});
    return st;
  }
  return {};
}

std::vector<std::shared_ptr<Cache::syncTicket>> Cache::startSync(const std::vector<std::string>& barePaths) {
  std::vector<std::shared_ptr<syncTicket>> tickets(barePaths.size());
  std::lock_guard l(syncsMu_);
  for (size_t i = 0; i < barePaths.size(); ++i) {
    if (barePaths[i].empty()) continue;
    tickets[i] = std::make_shared<syncTicket>();
    syncsUnderWay_[barePaths[i]].push_back(tickets[i]);
  }
  return tickets;
}

void Cache::finishSync(const std::string& barePath, const std::shared_ptr<syncTicket>& ticket, Error err) {
  if (!ticket) return;
  {
    std::lock_guard l(syncsMu_);
    auto it = syncsUnderWay_.find(barePath);
    if (it != syncsUnderWay_.end()) {
      std::erase(it->second, ticket);
      if (it->second.empty()) syncsUnderWay_.erase(it);
    }
    ticket->err = std::move(err);
  }
  ticket->done.close();
}

bool Cache::cloneUnderWay(const std::string& barePath) const {
  std::lock_guard l(syncsMu_);
  return clonesUnderWay_.contains(barePath);
}

Result<SyncWait> Cache::WaitForSync(const Context& ctx, const std::string& barePath) {
  std::vector<std::shared_ptr<syncTicket>> pending;
  {
    std::lock_guard l(syncsMu_);
    if (auto it = syncsUnderWay_.find(barePath); it != syncsUnderWay_.end()) pending = it->second;
  }
  SyncWait out;
  for (const auto& t : pending) {
    if (auto picked = Select(ctx, {RecvCase(t->done)}); !picked) return Fail(picked.error());
    out.waited = true;
    std::lock_guard l(syncsMu_);
    out.err = t->err;
  }
  return out;
}

Status Cache::SyncContext(const Context& ctx, const std::string& workspaceID, const std::vector<RepoInfo>& repos) {
  const std::string wsDir = workspaceDir(workspaceID);
  if (wsDir.empty()) return Fail(Errorf("invalid workspace id {}", Quote(workspaceID)));
  // Every mirror of the list is under way from here, so that a checkout
  // that finds one missing waits for this sync rather than failing.
  std::vector<std::string> paths;
  paths.reserve(repos.size());
  for (const auto& repo : repos) {
    paths.push_back(repo.URL.empty() || repo.URL.starts_with('-') ? std::string()
                                                                   : joinChild(wsDir, bareDirName(repo.URL)));
  }
  auto tickets = startSync(paths);
  size_t next = 0;
  // Every way out gives up the mirrors not reached, with the reason.
  auto giveUp = [&](const Error& why) {
    for (; next < paths.size(); ++next) finishSync(paths[next], tickets[next], why);
  };
  if (auto st = platform::MkdirAll(wsDir, 0755); !st) {
    Error err = Wrap(st.error(), "create workspace cache dir");
    giveUp(err);
    return Fail(err);
  }
  Error first;
  for (; next < repos.size(); ++next) {
    if (ctx.Done()) {
      giveUp(Cause(ctx));
      return Fail(Cause(ctx));
    }
    const auto& repo = repos[next];
    if (repo.URL.empty()) continue;
    auto st = syncOne(ctx, wsDir, repo.URL);
    finishSync(paths[next], tickets[next], st ? Error() : st.error());
    if (st) continue;
    // The lock wait ended with the context: stop here, with its cause.
    if (ctx.Done() && st.error() == Cause(ctx)) {
      ++next;
      giveUp(st.error());
      return st;
    }
    if (!first) first = st.error();
  }
  if (first) return Fail(first);
  return {};
}

Status Cache::Sync(const std::string& workspaceID, const std::vector<RepoInfo>& repos) {
  return SyncContext(Background(), workspaceID, repos);
}

Status Cache::Fetch(const std::string& barePath) {
  return WithRepoLock(barePath, [&] { return fetchMirrorContext(Background(), barePath, Duration::zero()); });
}

}  // namespace kelm::daemon::repocache
