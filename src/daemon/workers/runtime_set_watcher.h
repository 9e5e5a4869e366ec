#pragma once
// runtimeSetWatcher: tells the workers that follow the set of registered
// runtimes (the heartbeat worker, the task wakeup connection, the claim
// loop) that the set changed, so they re-read it instead of waiting for
// their next timer.
//
// Safe for concurrent use: Subscribe, notify and every unsubscribe
// operation may run on any threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "daemon/waits.h"

namespace kelm::daemon {

class runtimeSetWatcher : public std::enable_shared_from_this<runtimeSetWatcher> {
 public:
  // Build it with std::make_shared: unsubscribe operations hold it weakly,
  // so one that outlives the watcher does nothing.
  runtimeSetWatcher() = default;
  runtimeSetWatcher(const runtimeSetWatcher&) = delete;
  runtimeSetWatcher& operator=(const runtimeSetWatcher&) = delete;

  // A new queue of capacity 1 that notify signals, and the operation that
  // removes it again. The unsubscribe operation may be called any number of
  // times and from any thread; it never closes the queue, so a subscriber
  // still waiting on it is not woken as if a change had come.
  std::pair<std::shared_ptr<wakeupQueue>, std::function<void()>> Subscribe();

  // Offers one signal to every current subscriber without waiting. A queue
  // that still holds an unread signal keeps it and this one is dropped:
  // after any number of changes a subscriber reads at least one signal.
  void notify();

  // Subscribers now (tests, diagnostics).
  size_t subscriberCount() const;

 private:
  mutable std::mutex mu;
  // Keyed by subscription number, so an unsubscribe operation can only
  // ever remove its own queue.
  std::map<uint64_t, std::shared_ptr<wakeupQueue>> subscribers;  // under mu
  uint64_t nextID = 1;                                             // under mu
};

}  // namespace kelm::daemon
