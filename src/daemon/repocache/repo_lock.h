#pragma once
// The per-repository lock. All work on one bare mirror runs under it.
// Foreground work (syncing a mirror, making a task checkout) waits for it and
// takes the repository away from background maintenance at once: a
// maintenance holder's context is cancelled with ErrMaintenancePreempted as
// soon as a foreground locker arrives. Maintenance never waits: it takes only
// a free lock for which no foreground locker waits.
//
// The foreground lock is not fair: every waiter retries when the lock's
// broadcast signal fires, and the first to take the mutex wins. It is not
// re-entrant. Safe for concurrent use.

#include <memory>
#include <mutex>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm::daemon::repocache {

// "repository maintenance preempted by foreground work": the cause of a
// maintenance holder's cancelled context. Compared by identity.
const Error& ErrMaintenancePreempted();
// "repository is busy": wrapped by a checkout whose bounded lock wait ran
// out. Compared by identity.
const Error& ErrRepoBusy();

class repoLock {
 public:
  repoLock();
  repoLock(const repoLock&) = delete;
  repoLock& operator=(const repoLock&) = delete;

  // Waits for the lock as foreground work. While waiting it cancels a
  // maintenance holder with ErrMaintenancePreempted. Fails with Cause(ctx)
  // once ctx is done (at once for a done ctx, even on a free lock); the lock
  // is then untouched and the other waiters are woken.
  Status LockContext(const Context& ctx);
  // LockContext with a context that never ends; cannot fail.
  void Lock();
  // Frees the lock (cancelling a maintenance holder's context plainly) and
  // wakes every waiter. Unlocking a free lock is a programming error:
  // "repocache: unlock of unlocked repository", with nothing changed.
  Status Unlock();
  // Takes a free lock for maintenance without waiting. Refused (no context,
  // false) when ctx is done, the lock is held or a foreground locker waits.
  // On success the returned context derives from ctx and is cancelled with
  // ErrMaintenancePreempted when foreground work wants the repository.
  std::pair<Context, bool> tryLockMaintenance(const Context& ctx);
  // Whether maintenance holds the lock, and how many foreground lockers wait.
  std::pair<bool, int> activity();
  // Cancels a maintenance holder with ErrMaintenancePreempted and waits,
  // without limit, until maintenance no longer holds the lock. Returns at
  // once when it does not.
  void cancelMaintenanceAndWait();

 private:
  // Fires the current signal and installs a fresh one. Requires mu_.
  void signalLocked();

  std::mutex mu_;
  bool held_ = false;
  bool maintenance_ = false;
  CancelCauseFunc maintenanceCancel_;
  int foregroundWaiters_ = 0;
  // Closing the channel wakes everyone receiving on it.
  std::shared_ptr<Chan<bool>> changed_;
};

// Releases, when it goes out of scope, a lock its owner acquired: the lock
// is freed however the work under it ends.
struct repoUnlocker {
  explicit repoUnlocker(repoLock& l) : lock(l) {}
  repoLock& lock;
  repoUnlocker(const repoUnlocker&) = delete;
  repoUnlocker& operator=(const repoUnlocker&) = delete;
  ~repoUnlocker() { (void)lock.Unlock(); }
};

}  // namespace kelm::daemon::repocache
