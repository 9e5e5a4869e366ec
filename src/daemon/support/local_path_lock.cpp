#include "daemon/support/local_path_lock.h"

#include <atomic>

namespace kelm::daemon::support {

std::shared_ptr<LocalPathLocker::pathLockEntry> LocalPathLocker::entryFor(const std::string& realPath) {
  std::lock_guard g(mu_);
  auto& e = locks_[realPath];
  if (!e) e = std::make_shared<pathLockEntry>();
  return e;
}

std::string LocalPathLocker::HolderOf(const std::string& realPath) {
  std::shared_ptr<pathLockEntry> e;
  {
    std::lock_guard g(mu_);
    auto it = locks_.find(realPath);
    if (it == locks_.end()) return {};
    e = it->second;
  }
  std::lock_guard g(e->mu);
  return e->holderID;
}

Result<PathLockRelease> LocalPathLocker::Acquire(const Context& ctx, const std::string& realPath,
                                                 const std::string& taskID, const PathLockWaitFunc& onWait) {
  if (realPath.empty()) return Fail(Errorf("local_directory: realpath required for lock"));
  if (taskID.empty()) return Fail(Errorf("local_directory: taskID required for lock"));

  std::shared_ptr<pathLockEntry> e = entryFor(realPath);

  // The entry is captured by the release function, so a release after the
  // locker is gone still touches live memory.
  auto makeRelease = [e]() -> PathLockRelease {
    auto released = std::make_shared<std::atomic<bool>>(false);
    return [e, released] {
      if (released->exchange(true)) return;
      {
        std::lock_guard g(e->mu);
        e->held = false;
        e->holderID.clear();
      }
      // Every waiter looks again: one whose context ended meanwhile leaves,
      // and waking only one could pick that one and strand the rest.
      e->cv.notify_all();
    };
  };

  std::string holder;
  {
    std::lock_guard g(e->mu);
    if (!e->held) {
      e->held = true;
      e->holderID = taskID;
      return makeRelease();
    }
    holder = e->holderID;
  }

  if (onWait) onWait(holder);

  // The wait is a condition variable that the context's end also signals,
  // so a cancelled waiter leaves at once and never takes the lock; there is
  // no thread parked on the lock to hand it back later. The notifier locks
  // mu so that a cancellation between the Done check and the wait is seen.
  // It is registered before mu is taken here: OnDone runs it at once on this
  // thread when ctx is already done.
  DoneRegistration reg = ctx.OnDone([e] {
    std::lock_guard g(e->mu);
    e->cv.notify_all();
  });
  bool acquired = false;
  {
    std::unique_lock lk(e->mu);
    while (e->held && !ctx.Done()) e->cv.wait(lk);
    if (!ctx.Done()) {
      e->held = true;
      e->holderID = taskID;
      acquired = true;
    }
  }
  // Stopped outside mu: Stop waits for a running notifier, which needs mu.
  reg.Stop();
  if (!acquired) return Fail(ctx.Err());
  return makeRelease();
}

}  // namespace kelm::daemon::support
