#include "base/sync.h"

#include <exception>
#include <thread>

namespace kelm {

struct WorkerGroup::State {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t limit = 0;
  std::size_t running = 0;
  Error first;
  Context ctx;
  CancelCauseFunc cancel;
};

WorkerGroup::WorkerGroup(std::size_t limit, ThreadStarter start) : WorkerGroup(Background(), limit, start) {}

WorkerGroup::WorkerGroup(const Context& parent, std::size_t limit, ThreadStarter start)
    : s_(std::make_shared<State>()), start_(start) {
  s_->limit = limit;
  auto [ctx, cancel] = WithCancelCause(parent);
  s_->ctx = std::move(ctx);
  s_->cancel = std::move(cancel);
}

WorkerGroup::~WorkerGroup() { (void)Wait(); }

const Context& WorkerGroup::Ctx() const { return s_->ctx; }

std::size_t WorkerGroup::Running() const {
  std::lock_guard l(s_->mu);
  return s_->running;
}

Status WorkerGroup::start(const Context* ctx, std::function<Status()> fn) {
  std::shared_ptr<State> s = s_;
  // Outlives the lock below: deregistering waits for a running callback,
  // which takes that lock.
  DoneRegistration reg;
  {
    std::unique_lock l(s->mu);
    auto has_slot = [&] { return s->limit == 0 || s->running < s->limit; };
    if (!has_slot()) {
      if (!ctx) return Fail(Errorf("worker group full"));
      l.unlock();
      reg = ctx->OnDone([s] {
        std::lock_guard g(s->mu);
        s->cv.notify_all();
      });
      l.lock();
      s->cv.wait(l, [&] { return has_slot() || ctx->Done(); });
      if (!has_slot()) return Fail(ctx->Err());
    }
    ++s->running;
  }
  auto thread = start_([s, fn = std::move(fn)]() mutable {
    Status st;
    try {
      st = fn();
    } catch (const std::exception& e) {
      st = Fail(Errorf("worker task threw: {}", e.what()));
    } catch (...) {
      st = Fail(Errorf("worker task threw"));
    }
    // Captures may point at the waiter's stack: drop them before it can return.
    fn = nullptr;
    bool first = false;
    if (!st) {
      std::lock_guard l(s->mu);
      if (!s->first) {
        s->first = st.error();
        first = true;
      }
    }
    if (first) s->cancel(st.error());
    {
      std::lock_guard l(s->mu);
      --s->running;
    }
    s->cv.notify_all();
  });
  if (!thread) {
    // Nothing runs for this task: give its count back, or Wait would wait
    // for it for good and a bounded group would lose the slot.
    {
      std::lock_guard l(s->mu);
      --s->running;
    }
    s->cv.notify_all();
    return Fail(thread.error());
  }
  thread->detach();
  return {};
}

Status WorkerGroup::Wait() {
  std::unique_lock l(s_->mu);
  s_->cv.wait(l, [&] { return s_->running == 0; });
  if (s_->first) return Fail(s_->first);
  return {};
}

}  // namespace kelm
