/*
 * Hands out one lock per mirror path, runs callers' functions under it as foreground work or as
 * maintenance, and turns a workspace id and URL into a mirror path with a last-use stamp. Both
 * kinds of work get their lock from lockForRepo, so they meet on the same repoLock when they pass
 * the same path string. locksMu_ guards the map alone and is released before a repoLock is used.
 * An unusable name travels on as an empty path, which the lookup and stamp functions treat as
 * nothing there.
 */
#include "daemon/repocache/cache.h"

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/repocache/naming.h"
#include "platform/fs.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::repocache {

Cache::Cache(std::string root, Logger logger, Clock& clock)
    : root_(std::move(root)), logger_(std::move(logger)), clock_(&clock) {}

std::shared_ptr<repoLock> Cache::lockForRepo(const std::string& barePath) {
  std::lock_guard l(locksMu_);
  auto& slot = repoLocks_[barePath];
  if (!slot) slot = std::make_shared<repoLock>();
  return slot;
}

std::optional<struct Activity> Cache::Activity() const {
  std::vector<std::shared_ptr<repoLock>> locks;
  {
    std::lock_guard l(locksMu_);
    for (const auto& [path, lock] : repoLocks_) locks.push_back(lock);
  }
  // Two locks, one under maintenance with 2 waiters and one idle with 1, add up to
  // MaintenanceActive 1 and ForegroundWaiters 3.
  struct Activity a;
  for (const auto& lock : locks) {
    auto [maintenance, waiters] = lock->activity();
    if (maintenance) ++a.MaintenanceActive;
    a.ForegroundWaiters += waiters;
  }
  return a;
}

void Cache::CancelMaintenance() {
  std::vector<std::shared_ptr<repoLock>> locks;
  {
    std::lock_guard l(locksMu_);
    for (const auto& [path, lock] : repoLocks_) locks.push_back(lock);
  }
  // This can block until maintenance unlocks, so it works on the copied list: holding locksMu_
  // here would stall every lockForRepo call meanwhile.
  for (const auto& lock : locks) lock->cancelMaintenanceAndWait();
}

Status Cache::WithRepoLockContext(const Context& ctx, const std::string& barePath,
                                  const std::function<Status()>& fn) {
  auto lock = lockForRepo(barePath);
  if (auto st = lock->LockContext(ctx); !st) return st;
  // Declared after lock, so it is destroyed first and unlocks while the shared_ptr still keeps the
  // repoLock alive.
  repoUnlocker release{*lock};
  return fn();
}

Status Cache::WithRepoLock(const std::string& barePath, const std::function<Status()>& fn) {
  return WithRepoLockContext(Background(), barePath, fn);
}

std::pair<bool, Error> Cache::WithRepoMaintenance(const Context& ctx, const std::string& barePath,
                                                  const std::function<Status(const Context&)>& fn) {
  auto lock = lockForRepo(barePath);
  auto [mctx, ok] = lock->tryLockMaintenance(ctx);
  if (!ok) return {false, Error()};
  repoUnlocker release{*lock};
  auto st = fn(mctx);
  // True says that fn ran, not that it succeeded; its failure is in the second value.
  return {true, st ? Error() : st.error()};
}

// ---- mirrors -----------------------------------------------------------------

bool isBareRepo(const std::string& dir) {
  // Without the empty check, an empty dir would probe "/HEAD" at the filesystem root.
  return !dir.empty() && platform::Lstat(dir + "/HEAD").has_value();
}

std::string Cache::workspaceDir(const std::string& workspaceID) const { return joinChild(root_, workspaceID); }

std::string Cache::BarePath(const std::string& workspaceID, const std::string& url) const {
  std::string ws = workspaceDir(workspaceID);
  if (ws.empty()) return {};
  return joinChild(ws, bareDirName(url));
}

std::string Cache::Lookup(const std::string& workspaceID, const std::string& url) const {
  std::string path = BarePath(workspaceID, url);
  return isBareRepo(path) && !cloneUnderWay(path) ? path : std::string();
}

void Cache::MarkUsed(const std::string& barePath, const Logger* logger) {
  if (barePath.empty()) return;
  // The stamp is wall-clock time, not clock_, which a static method cannot reach.
  std::string stamp = FormatRFC3339Nano(std::chrono::system_clock::now());
  if (auto st = platform::WriteFile(barePath + "/" + kLastUsedFile, stamp, 0644); !st && logger != nullptr) {
    logger->Warn("repo cache: write last-used stamp failed", {{"repo", barePath}, {"error", st.error()}});
  }
}

std::pair<TimePoint, bool> Cache::LastUsed(const std::string& barePath) {
  if (barePath.empty()) return {TimePoint(), false};
  auto data = platform::ReadRegularFile(barePath + "/" + kLastUsedFile, kLastUsedReadLimit);
  if (!data) return {TimePoint(), false};
  auto t = ParseRFC3339(TrimSpace(*data));
  if (!t) return {TimePoint(), false};
  return {*t, true};
}

}  // namespace kelm::daemon::repocache
