/*
 * Keeps a mutex-guarded map of one-slot queues by subscription number; Subscribe adds a queue and
 * returns it with its remover, and notify offers a signal to each one.
 */
#include "daemon/workers/runtime_set_watcher.h"

namespace kelm::daemon {

std::pair<std::shared_ptr<wakeupQueue>, std::function<void()>> runtimeSetWatcher::Subscribe() {
  auto q = std::make_shared<wakeupQueue>(1);
  uint64_t id = 0;
  {
    std::lock_guard l(mu);
    id = nextID++;
    subscribers.emplace(id, q);
  }
  std::weak_ptr<runtimeSetWatcher> weak = weak_from_this();
  auto unsubscribe = [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard l(self->mu);
    // Erasing an absent number does nothing, so repeated calls are allowed.
    self->subscribers.erase(id);
  };
  return {std::move(q), std::move(unsubscribe)};
}

void runtimeSetWatcher::notify() {
  std::lock_guard l(mu);
  // try_send never blocks, so holding mu here cannot stall a subscriber.
  for (const auto& [id, q] : subscribers) q->try_send(std::monostate{});
}

size_t runtimeSetWatcher::subscriberCount() const {
  std::lock_guard l(mu);
  return subscribers.size();
}

}  // namespace kelm::daemon
