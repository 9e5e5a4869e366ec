#include "daemon/workers/reconcile.h"

namespace kelm::daemon {

reconcileBroadcaster::reconcileBroadcaster(Duration minInterval, Clock& clk)
    : ch(std::make_shared<wakeupQueue>(0)), minBroadcastInterval(minInterval), clock(clk) {}

std::shared_ptr<wakeupQueue> reconcileBroadcaster::notify() {
  std::lock_guard l(mu);
  if (pending) {
    pending = false;
    auto closed = std::make_shared<wakeupQueue>(0);
    closed->close();
    return closed;
  }
  return ch;
}

bool reconcileBroadcaster::broadcast() {
  std::lock_guard l(mu);
  TimePoint now = clock.Now();
  if (lastBroadcast && now - *lastBroadcast < minBroadcastInterval) return false;
  lastBroadcast = now;
  pending = true;
  // Closing wakes every holder at once; the queue is replaced right away,
  // so no queue is ever closed twice.
  ch->close();
  ch = std::make_shared<wakeupQueue>(0);
  return true;
}

}  // namespace kelm::daemon
