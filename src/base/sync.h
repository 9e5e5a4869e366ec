#pragma once
// Small concurrency helpers: Once, SingleFlight (one call per key at a time,
// waiters share its result) and WorkerGroup (bounded set of worker threads).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_start.h"

namespace kelm {

// Runs a function once. Callers that arrive while it runs wait for it. If the
// function throws, it counts as not run and the exception propagates.
class Once {
 public:
  template <class F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard l(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(fn)();
    done_.store(true, std::memory_order_release);
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

// Collapses concurrent calls for one key into one: the first caller runs fn,
// callers that arrive before it finishes wait and get the same value. A call
// that arrives after it finished runs fn again.
template <class K, class V>
class SingleFlight {
 public:
  struct Outcome {
    V value;
    // True when more than one caller got this value.
    bool shared = false;
  };

  // Blocks until the value for key is there. An exception from fn reaches
  // every caller of that flight.
  template <class F>
  Outcome Do(const K& key, F&& fn) {
    auto [call, leader] = join(key);
    if (leader) return lead(key, call, std::forward<F>(fn));
    std::unique_lock l(call->mu);
    call->cv.wait(l, [&] { return call->done; });
    return follow(*call);
  }

  // As Do, but a waiting caller gives up with ctx.Err() when ctx is done;
  // the flight goes on for the others. The caller that runs fn is not
  // interrupted (fn should watch ctx itself).
  template <class F>
  Result<Outcome> Do(const Context& ctx, const K& key, F&& fn) {
    auto [call, leader] = join(key);
    if (leader) return lead(key, call, std::forward<F>(fn));
    DoneRegistration reg = ctx.OnDone([c = call] {
      std::lock_guard l(c->mu);
      c->cv.notify_all();
    });
    std::unique_lock l(call->mu);
    call->cv.wait(l, [&] { return call->done || ctx.Done(); });
    if (!call->done) return Fail(ctx.Err());
    return follow(*call);
  }

  // Later calls for key start a new flight instead of joining the current.
  void Forget(const K& key) {
    std::lock_guard l(mu_);
    calls_.erase(key);
  }

  // Callers (the runner included) sharing the flight for key; 0 when idle.
  std::size_t Callers(const K& key) const {
    std::lock_guard l(mu_);
    auto it = calls_.find(key);
    if (it == calls_.end()) return 0;
    std::lock_guard cl(it->second->mu);
    return it->second->callers;
  }

  // Keys with a flight in progress.
  std::size_t InFlight() const {
    std::lock_guard l(mu_);
    return calls_.size();
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::size_t callers = 1;
    std::optional<V> value;
    std::exception_ptr error;
  };

  std::pair<std::shared_ptr<Call>, bool> join(const K& key) {
    std::lock_guard l(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end()) {
      std::lock_guard cl(it->second->mu);
      ++it->second->callers;
      return {it->second, false};
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    return {call, true};
  }

  template <class F>
  Outcome lead(const K& key, const std::shared_ptr<Call>& call, F&& fn) {
    std::optional<V> value;
    std::exception_ptr error;
    try {
      value.emplace(std::forward<F>(fn)());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard l(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end() && it->second == call) calls_.erase(it);
    }
    bool shared;
    {
      std::lock_guard l(call->mu);
      call->done = true;
      call->error = error;
      if (value) call->value = *value;
      shared = call->callers > 1;
    }
    call->cv.notify_all();
    if (error) std::rethrow_exception(error);
    return Outcome{std::move(*value), shared};
  }

  static Outcome follow(Call& call) {
    if (call.error) std::rethrow_exception(call.error);
    return Outcome{*call.value, true};
  }

  mutable std::mutex mu_;
  std::map<K, std::shared_ptr<Call>> calls_;
};

// Runs tasks on their own threads, at most `limit` at a time (0: no limit),
// and waits for them all. The first task error is kept and cancels Ctx() (with
// that error as its cause), so sibling tasks that watch it stop early. A task
// whose thread cannot be made is refused by Go/TryGo and leaves nothing
// counted: Wait does not wait for it, and its slot stays free.
class WorkerGroup {
 public:
  explicit WorkerGroup(std::size_t limit = 0, ThreadStarter start = StartThread);
  WorkerGroup(const Context& parent, std::size_t limit, ThreadStarter start = StartThread);
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  // Waits for the running tasks.
  ~WorkerGroup();

  // Cancelled when a task fails or the parent is cancelled.
  const Context& Ctx() const;

  // Starts fn once a slot is free. Fails with ctx.Err() if ctx is done
  // before a slot frees up, and with "start thread: …" when its thread
  // cannot be made (fn then never runs; that error is the caller's, not the
  // group's). fn may return Status or nothing; an exception from fn becomes
  // its error.
  template <class F>
  Status Go(const Context& ctx, F&& fn) {
    return start(&ctx, wrap(std::forward<F>(fn)));
  }
  // Starts fn only if a slot is free now and its thread can be made.
  template <class F>
  bool TryGo(F&& fn) {
    return start(nullptr, wrap(std::forward<F>(fn))).has_value();
  }

  // Waits for every started task; returns the first error.
  Status Wait();

  // Tasks running now.
  std::size_t Running() const;

  struct State;

 private:
  template <class F>
  static std::function<Status()> wrap(F&& fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      return [f = std::forward<F>(fn)]() mutable -> Status {
        f();
        return {};
      };
    } else {
      return std::function<Status()>(std::forward<F>(fn));
    }
  }
  // ctx null: do not wait for a slot.
  Status start(const Context* ctx, std::function<Status()> fn);

  std::shared_ptr<State> s_;
  ThreadStarter start_;
};

// Counts work in flight and lets a caller wait until none is left (Go's
// sync.WaitGroup). Add before starting the work, Done when it ends, Wait for
// the count to reach zero. Safe for concurrent use. Done without a matching
// Add is a caller fault and is ignored rather than driving the count negative.
class WaitGroup {
 public:
  void Add(std::size_t n = 1) {
    std::lock_guard l(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard l(mu_);
    if (count_ == 0) return;
    if (--count_ == 0) cv_.notify_all();
  }
  // Blocks until the count is zero.
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return count_ == 0; });
  }
  // As Wait, but gives up with ctx.Err() when ctx ends first.
  Status Wait(const Context& ctx) {
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return count_ == 0 || ctx.Done(); });
    if (count_ != 0) return Fail(ctx.Err());
    return {};
  }
  std::size_t Count() const {
    std::lock_guard l(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

// A shared_ptr that threads load and replace atomically: the way to publish
// an immutable value (a table, a text) that readers take once and then use
// without any lock. Safe for concurrent use. The pointer is swapped under a
// tiny lock held only for the copy, never while the value is read: GCC 12's
// std::atomic<std::shared_ptr> hides its lock in the reference count word,
// which ThreadSanitizer cannot follow, so it would report every publication
// as a race.
template <class T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> p) : p_(std::move(p)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard l(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    std::shared_ptr<T> old;
    {
      std::lock_guard l(mu_);
      old = std::exchange(p_, std::move(p));
    }
    // The old value, if this was its last holder, is destroyed outside the
    // lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace kelm
