// Cloning and fetching the bare mirrors of a workspace.

#include <set>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/naming.h"
#include "net/url_redact.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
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

namespace {

// The temporaries git writes while it receives objects, each renamed to its
// final name once complete: a pack, its index and its reverse index below
// objects/pack, and a large loose object streamed below objects. A git that
// is killed or loses its connection before the rename leaves them behind;
// packs and loose objects in use never carry these names.
struct fetchTemporary {
  std::string_view dir;
  std::string_view prefix;
};
constexpr fetchTemporary kFetchTemporaries[] = {
    {"objects/pack", "tmp_pack_"},
    {"objects/pack", "tmp_idx_"},
    {"objects/pack", "tmp_rev_"},
    {"objects", "tmp_obj_"},
};

// The fetch temporaries in the mirror right now, as paths below it.
std::set<std::string> listFetchTemporaries(const std::string& barePath) {
  std::set<std::string> out;
  for (std::string_view dir : {std::string_view("objects/pack"), std::string_view("objects")}) {
    auto names = platform::ReadDirNames(platform::JoinPath({barePath, dir}));
    if (!names) continue;
    for (const auto& name : *names) {
      for (const auto& t : kFetchTemporaries) {
        if (t.dir == dir && name.starts_with(t.prefix)) out.insert(fmt::format("{}/{}", dir, name));
      }
    }
  }
  return out;
}

// No bound (0 or less) gives more time than any.
Duration timeGiven(Duration bound) { return bound > Duration::zero() ? bound : Duration::max(); }

}  // namespace

void Cache::removeFetchLeftovers(const std::string& barePath, const std::set<std::string>& before) {
  int removed = 0;
  int64_t bytes = 0;
  for (const auto& rel : listFetchTemporaries(barePath)) {
    if (before.contains(rel)) continue;
    const std::string path = platform::JoinPath({barePath, rel});
    auto info = platform::Lstat(path);
    if (!info || !info->IsRegular()) continue;
    if (auto st = platform::RemoveAll(path); !st) {
      logger_.Warn("repo cache: remove what a failed fetch left failed", {{"path", path}, {"error", st.error()}});
      continue;
    }
    ++removed;
    bytes += info->size;
  }
  if (removed > 0) {
    logger_.Info("repo cache: removed what a failed fetch left",
                 {{"path", barePath}, {"files", removed}, {"bytes", bytes}});
  }
}

Status Cache::fetchMirrorContext(const Context& ctx, const std::string& barePath, Duration bound) {
  Context fetchCtx = ctx;
  CancelFunc cancelFetch;
  if (bound > Duration::zero()) std::tie(fetchCtx, cancelFetch) = WithTimeout(ctx, bound, *clock_);
  const TimePoint started = clock_->Now();
  // What was there before is some other git's (or older): not this fetch's
  // to remove.
  const std::set<std::string> before = listFetchTemporaries(barePath);
  auto st = gitFetchContext(fetchCtx, barePath);
  const bool cut = fetchCtx.Done() && !ctx.Done();
  if (cancelFetch) cancelFetch();
  // Its git has ended, and the caller still holds the mirror's lock: what
  // it left half-written goes now, before the next fetch adds its own.
  if (!st) removeFetchLeftovers(barePath, before);
  // One that its caller gave up tells nothing about the server.
  if (ctx.Done()) return st;
  Error err;
  if (!st) {
    // The git runner would name its own limit, not this bound.
    err = cut ? WrapWithText(st.error(), fmt::format("git fetch did not finish within {}",
                                                     FormatDuration(std::chrono::ceil<std::chrono::milliseconds>(bound))))
              : st.error();
  }
  {
    std::lock_guard l(syncsMu_);
    lastFetch_[barePath] = fetchOutcome{started, clock_->Now(), bound, err};
  }
  if (err) return Fail(err);
  return {};
}

std::optional<Cache::fetchOutcome> Cache::fetchStandingFor(const std::string& barePath,
                                                           const std::optional<TimePoint>& askedAt,
                                                           Duration bound) const {
  if (!askedAt) return std::nullopt;
  std::lock_guard l(syncsMu_);
  auto it = lastFetch_.find(barePath);
  if (it == lastFetch_.end()) return std::nullopt;
  const fetchOutcome& last = it->second;
  if (!last.err) {
    if (last.started >= *askedAt) return last;
    return std::nullopt;
  }
  // A failure tells only about as much time as that fetch had: one cut at
  // a short bound says nothing for a fetch that may take longer.
  if (last.ended >= *askedAt && timeGiven(bound) <= timeGiven(last.bound)) return last;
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
