#pragma once
// The reconcile broadcast: after the task wakeup connection (re)opens, the
// daemon may have missed change notices while it was down, so every worker
// that waits for a reconcile (the workspace sync, each task's cancellation
// watcher) re-reads the server's state at once instead of at its next
// timer. reconcileBroadcaster is that rate-limited, many-waiter signal;
// workspaceChangeSignal is the plain "a workspace changed" hint.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "daemon/waits.h"

namespace kelm::daemon {

// Safe for concurrent use. All state is under mu; waiting happens outside
// it, on the queue notify returned. The clock must outlive the broadcaster.
class reconcileBroadcaster {
 public:
  static constexpr Duration kDefaultMinInterval = std::chrono::seconds(1);

  explicit reconcileBroadcaster(Duration minBroadcastInterval = kDefaultMinInterval, Clock& clock = RealClock());
  reconcileBroadcaster(const reconcileBroadcaster&) = delete;
  reconcileBroadcaster& operator=(const reconcileBroadcaster&) = delete;

  // The queue to wait on: it is closed (never sent on) when a reconcile
  // should happen. When a broadcast fired that no notify call has seen yet,
  // consumes it and returns an already closed queue, so the caller wakes at
  // once even though it was not waiting at the time of the broadcast.
  std::shared_ptr<wakeupQueue> notify();

  // Wakes everybody holding the current queue and marks the broadcast
  // pending for the next notify. Ignored (false, nobody woken) when the
  // previous broadcast that fired was less than the minimum interval ago by
  // the clock; the first broadcast always fires. Each queue is closed
  // exactly once and replaced by a fresh open one.
  bool broadcast();

 private:
  std::mutex mu;
  std::shared_ptr<wakeupQueue> ch;         // under mu; capacity 0, only ever closed
  bool pending = false;                    // under mu
  std::optional<TimePoint> lastBroadcast;  // under mu; none before the first that fired
  const Duration minBroadcastInterval;
  Clock& clock;
};

// "A workspace change notice arrived": a capacity-1 queue; the sender offers
// a signal without waiting (a second one while one is unread is dropped),
// the workspace sync takes it. Safe for concurrent use.
struct workspaceChangeSignal {
  std::shared_ptr<wakeupQueue> ch = std::make_shared<wakeupQueue>(1);

  // Offers a signal without waiting; false when one is already pending.
  bool signal() { return ch->try_send(std::monostate{}); }
};

}  // namespace kelm::daemon
