#include "base/work_queue.h"

#include <algorithm>
#include <utility>

namespace kelm {

struct WorkQueue::State {
  mutable std::mutex mu;
  mutable std::condition_variable idle;
  std::size_t limit = 1;
  std::size_t running = 0;  // threads started and not yet ended
  std::size_t busy = 0;     // of those, the ones inside a function
  std::deque<std::function<void()>> queue;
  ThreadStarter start;
};

namespace {

void serve(const std::shared_ptr<WorkQueue::State>& s) {
  std::unique_lock l(s->mu);
  while (!s->queue.empty()) {
    std::function<void()> fn = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->busy;
    l.unlock();
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;  // its captures go before the lock is taken again
    l.lock();
    --s->busy;
  }
  --s->running;
  if (s->running == 0) s->idle.notify_all();
}

}  // namespace

WorkQueue::WorkQueue(std::size_t limit, ThreadStarter start) : s_(std::make_shared<State>()) {
  s_->limit = std::max<std::size_t>(limit, 1);
  s_->start = std::move(start);
}

Status WorkQueue::Submit(std::function<void()> fn) {
  std::shared_ptr<State> s = s_;
  std::unique_lock l(s->mu);
  s->queue.push_back(std::move(fn));
  // One more thread only while the free ones (between two items) are
  // fewer than the items waiting.
  if (s->running >= s->limit || s->running - s->busy >= s->queue.size()) return {};
  // Made under the lock, so that a refusal sees the queue as it was: the
  // new thread only waits for the lock before it takes its first item.
  auto thread = s->start([s] { serve(s); });
  if (thread) {
    ++s->running;
    thread->detach();
    return {};
  }
  if (s->running > 0) return {};  // a running thread takes it in its turn
  // Nothing serves the queue: the item goes back to the caller.
  std::function<void()> mine = std::move(s->queue.back());
  s->queue.pop_back();
  l.unlock();
  mine = nullptr;
  return Fail(thread.error());
}

std::size_t WorkQueue::Pending() const {
  std::lock_guard l(s_->mu);
  return s_->queue.size();
}

std::size_t WorkQueue::Running() const {
  std::lock_guard l(s_->mu);
  return s_->running;
}

Status WorkQueue::WaitIdle(const Context& ctx) const {
  std::shared_ptr<State> s = s_;
  DoneRegistration reg = ctx.OnDone([s] {
    std::lock_guard l(s->mu);
    s->idle.notify_all();
  });
  std::unique_lock l(s->mu);
  s->idle.wait(l, [&] { return (s->running == 0 && s->queue.empty()) || ctx.Done(); });
  if (s->running != 0 || !s->queue.empty()) return Fail(ctx.Err());
  return {};
}

}  // namespace kelm
