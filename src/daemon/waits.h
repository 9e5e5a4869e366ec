#pragma once
// Cancellable waits of the daemon's background workers, and contextLock, a
// mutual-exclusion lock whose acquisition a waiter can abandon when its
// context ends.
//
// Every call here is safe for concurrent use. The waits own only the one
// timer they arm, and stop it on every way out, so a worker that is woken
// or cancelled leaves nothing armed on the clock.

#include <atomic>
#include <memory>
#include <mutex>
#include <variant>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm::daemon {

using Duration = std::chrono::nanoseconds;

// A queue of wake-up signals, capacity 1 by convention: a sender offers a
// signal with try_send and never blocks; a second offer while one is
// pending is dropped, which is what a "something changed, look again" hint
// wants.
using wakeupQueue = Chan<std::monostate>;

// Waits d on clock. Ok once d has passed; ctx.Err() when ctx ends first (or
// has already ended; then nothing is armed).
Status sleepWithContext(const Context& ctx, Duration d, Clock& clock = RealClock());

// Like sleepWithContext, and also returns ok as soon as one signal can be
// taken from wakeup, consuming exactly that one signal. A null wakeup makes
// it sleepWithContext. When several ends are ready at once, any may win.
Status sleepWithContextOrWakeup(const Context& ctx, Duration d, wakeupQueue* wakeup, Clock& clock = RealClock());

// A duration drawn uniformly from [d - d/5, d + d/5] (fifths by integer
// division of the nanosecond count); d itself when d/5 is zero. Spreads the
// timers of many daemons. Safe from any thread.
Duration jitterDuration(Duration d);

// A lock that Lock(ctx) can stop waiting for. The zero value is unlocked;
// the token queue is made on first use, exactly once even when several
// threads lock it for the first time together. At most one holder at a
// time. Not copyable or movable (holders refer to it).
class contextLock {
 public:
  contextLock() = default;
  contextLock(const contextLock&) = delete;
  contextLock& operator=(const contextLock&) = delete;

  // Ok when the caller now holds the lock. When ctx has ended, its cause
  // (Cause(ctx)) is returned, even when the lock is free at that moment and
  // even when the token was taken in the same instant the context ended
  // (the token is then put back).
  Status Lock(const Context& ctx);
  // Releases the lock. Call exactly once after each successful Lock.
  void Unlock();

 private:
  wakeupQueue& tokens();

  std::once_flag once_;
  std::unique_ptr<wakeupQueue> token_;
};

}  // namespace kelm::daemon
