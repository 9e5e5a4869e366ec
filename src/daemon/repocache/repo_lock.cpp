/*
 * Grants one holder at a time the repository, with flags and a waiter count guarded by mu_. A
 * waiter sleeps with mu_ released on the current changed_ channel and rechecks the state after
 * each wakeup. Cancelling maintenance only asks it to stop: the lock stays held until the holder
 * calls Unlock.
 */
#include "daemon/repocache/repo_lock.h"

namespace kelm::daemon::repocache {

const Error& ErrMaintenancePreempted() {
  static const Error e = Error::New("repository maintenance preempted by foreground work");
  return e;
}

const Error& ErrRepoBusy() {
  static const Error e = Error::New("repository is busy");
  return e;
}

repoLock::repoLock() : changed_(std::make_shared<Chan<bool>>(0)) {}

// A closed channel stays closed, so later waiters need a new one; earlier waiters keep the old one
// alive through their own pointer.
void repoLock::signalLocked() {
  changed_->close();
  changed_ = std::make_shared<Chan<bool>>(0);
}

Status repoLock::LockContext(const Context& ctx) {
  std::unique_lock l(mu_);
  ++foregroundWaiters_;
  while (!ctx.Done()) {
    // Repeated on every pass: maintenance may have started between passes;
    // a second cancel of the same context does nothing.
    if (maintenanceCancel_) maintenanceCancel_(ErrMaintenancePreempted());
    if (!held_) {
      held_ = true;
      maintenance_ = false;
      --foregroundWaiters_;
      return {};
    }
    // Copied before mu_ is released: an Unlock that runs before recv closes this same channel, so
    // the wakeup is not lost.
    auto signal = changed_;
    l.unlock();
    (void)signal->recv(ctx);
    l.lock();
  }
  --foregroundWaiters_;
  // A waiter that leaves may have been the reason maintenance was refused;
  // the others re-check.
  signalLocked();
  return Fail(Cause(ctx));
}

void repoLock::Lock() { (void)LockContext(Background()); }

Status repoLock::Unlock() {
  std::lock_guard l(mu_);
  if (!held_) return Fail(Error::New("repocache: unlock of unlocked repository"));
  if (maintenanceCancel_) {
    maintenanceCancel_(Error());
    maintenanceCancel_ = nullptr;
  }
  held_ = false;
  maintenance_ = false;
  signalLocked();
  return {};
}

std::pair<Context, bool> repoLock::tryLockMaintenance(const Context& ctx) {
  std::lock_guard l(mu_);
  // The waiter count matters even when held_ is false: after Unlock, woken lockers may not have
  // retaken mu_ yet.
  if (ctx.Done() || held_ || foregroundWaiters_ > 0) return {Context(), false};
  auto [mctx, cancel] = WithCancelCause(ctx);
  held_ = true;
  maintenance_ = true;
  maintenanceCancel_ = std::move(cancel);
  return {mctx, true};
}

std::pair<bool, int> repoLock::activity() {
  std::lock_guard l(mu_);
  return {held_ && maintenance_, foregroundWaiters_};
}

void repoLock::cancelMaintenanceAndWait() {
  std::unique_lock l(mu_);
  // If new maintenance gets in before this thread wakes, the next pass cancels that too.
  while (maintenance_) {
    if (maintenanceCancel_) maintenanceCancel_(ErrMaintenancePreempted());
    auto signal = changed_;
    l.unlock();
    (void)signal->recv(Background());
    l.lock();
  }
}

}  // namespace kelm::daemon::repocache
