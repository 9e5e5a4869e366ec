#pragma once
// Chan<T>: a channel between threads. A channel with capacity N buffers up to
// N values; capacity 0 hands each value over directly (send returns once a
// receiver has taken it). Closing is final: sends fail, receivers drain what
// is left and then get nullopt.
//
// Select waits on several receive cases and a context at once:
//
//   auto r = Select(ctx, {
//       RecvCase(events, [&](std::optional<Event> e) { ... }),  // nullopt: closed
//       TimerCase(*timer, [&](TimePoint) { ... }),   // clock.h
//   });
//   if (!r) return Fail(r.error());  // ctx done
//   // *r is the index of the case that fired; its callback has run.
//
// Waiting threads sleep on a condition variable: there is no polling.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelm {

// "send on closed channel", compared by identity.
const Error& ErrChanClosed();

namespace detail {

// A wake-up flag shared between one waiting thread and everything it waits
// on. Notify before Wait is remembered, so a change that lands between a check
// and the wait is never lost.
class Waiter {
 public:
  void Notify();
  // Blocks until notified since the last Wait, then clears the flag.
  void Wait();
  // Wait that gives up at t: true when notified (the flag is then cleared).
  bool WaitUntil(std::chrono::steady_clock::time_point t);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

// Waiters registered on one side of a channel. Guarded by the channel's lock.
class WaiterList {
 public:
  void Add(const std::shared_ptr<Waiter>& w) { list_.push_back(w); }
  void Remove(const Waiter* w) {
    auto it = std::find_if(list_.begin(), list_.end(), [w](const auto& p) { return p.get() == w; });
    if (it != list_.end()) list_.erase(it);
  }
  void NotifyAll() const {
    for (const auto& w : list_) w->Notify();
  }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<std::shared_ptr<Waiter>> list_;
};

// One select case, type-erased.
class CaseImpl {
 public:
  virtual ~CaseImpl() = default;
  // Takes the case if it is ready; the callback runs afterwards via Fire.
  virtual bool TryTake() = 0;
  // Runs the user callback with what TryTake took.
  virtual void Fire() = 0;
  virtual void Watch(const std::shared_ptr<Waiter>& w) = 0;
  virtual void Unwatch(const Waiter* w) = 0;
};

// Picks a pseudo-random start so no ready case starves the others.
std::size_t SelectStart(std::size_t n);

}  // namespace detail

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is buffered (or, with capacity 0, taken by a
  // receiver). Errors: ErrChanClosed() when the channel is or gets closed
  // first, ctx.Err() when ctx is done first.
  Status send(const Context& ctx, T v);

  // Never blocks. False when the channel is closed or has no room. With
  // capacity 0 it succeeds only while a receiver is waiting (in recv or
  // Select); the value then goes to the channel's next receiver.
  bool try_send(T v);

  // Blocks for the next value. nullopt when the channel is closed and
  // drained, or when ctx is done first (ctx.Err() tells which). A value that
  // is already there is returned even when ctx is done.
  std::optional<T> recv(const Context& ctx);

  // Never blocks: the next value, or nullopt when there is none right now.
  std::optional<T> try_recv();

  // Idempotent. Buffered values stay receivable; blocked senders fail.
  void close();

  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  // Values waiting to be received.
  std::size_t size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }

  // Select plumbing.
  // Ready state for a receive: a value, closed (inner nullopt), or not ready
  // (outer nullopt).
  std::optional<std::optional<T>> poll_recv();
  void watch_recv(const std::shared_ptr<detail::Waiter>& w);
  void unwatch_recv(const detail::Waiter* w);

 private:
  struct Handoff {
    std::shared_ptr<detail::Waiter> sender;
    bool taken = false;
  };
  struct Item {
    T value;
    std::shared_ptr<Handoff> handoff;  // set for a blocked capacity-0 send
  };

  // Caller holds mu_ and q_ is not empty.
  T take_front_locked();

  mutable std::mutex mu_;
  std::deque<Item> q_;
  const std::size_t cap_;
  bool closed_ = false;
  std::size_t receivers_waiting_ = 0;
  detail::WaiterList recv_waiters_;
  detail::WaiterList send_waiters_;
};

// ---- select ----

class SelectCase {
 public:
  explicit SelectCase(std::unique_ptr<detail::CaseImpl> impl) : impl_(std::move(impl)) {}
  detail::CaseImpl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<detail::CaseImpl> impl_;
};

namespace detail {

template <class T, class F>
class RecvCaseImpl final : public CaseImpl {
 public:
  RecvCaseImpl(Chan<T>* ch, F fn) : ch_(ch), fn_(std::move(fn)) {}
  bool TryTake() override {
    if (!ch_) return false;
    got_ = ch_->poll_recv();
    return got_.has_value();
  }
  void Fire() override {
    if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
      fn_(std::move(*got_));
    } else {
      static_assert(std::is_invocable_v<F&>, "RecvCase callback takes std::optional<T> or nothing");
      fn_();
    }
  }
  void Watch(const std::shared_ptr<Waiter>& w) override {
    if (ch_) ch_->watch_recv(w);
  }
  void Unwatch(const Waiter* w) override {
    if (ch_) ch_->unwatch_recv(w);
  }

 private:
  Chan<T>* ch_;
  F fn_;
  std::optional<std::optional<T>> got_;
};

class DoneCaseImpl final : public CaseImpl {
 public:
  DoneCaseImpl(Context ctx, std::function<void()> fn) : ctx_(std::move(ctx)), fn_(std::move(fn)) {}
  bool TryTake() override { return ctx_.Done(); }
  void Fire() override {
    if (fn_) fn_();
  }
  void Watch(const std::shared_ptr<Waiter>& w) override {
    reg_ = ctx_.OnDone([w] { w->Notify(); });
  }
  void Unwatch(const Waiter*) override { reg_.Stop(); }

 private:
  Context ctx_;
  std::function<void()> fn_;
  DoneRegistration reg_;
};

struct NoOp {
  void operator()() const {}
};

}  // namespace detail

// Ready when ch has a value (fn gets it) or is closed (fn gets nullopt).
// fn may also take no argument. A null ch is never ready.
template <class T, class F = detail::NoOp>
SelectCase RecvCase(Chan<T>* ch, F fn = {}) {
  return SelectCase(std::make_unique<detail::RecvCaseImpl<T, F>>(ch, std::move(fn)));
}
template <class T, class F = detail::NoOp>
SelectCase RecvCase(Chan<T>& ch, F fn = {}) {
  return RecvCase(&ch, std::move(fn));
}

// Ready when other is done; lets one Select watch a second context.
SelectCase DoneCase(const Context& other, std::function<void()> fn = {});

// Waits until one case is ready, runs its callback, and returns its index.
// When ctx is done first, returns ctx.Err(). A case that is ready at once
// wins over a done ctx.
Result<std::size_t> Select(const Context& ctx, std::span<const SelectCase> cases);
inline Result<std::size_t> Select(const Context& ctx, std::initializer_list<SelectCase> cases) {
  return Select(ctx, std::span<const SelectCase>(cases.begin(), cases.size()));
}
namespace detail {
// Select's wait, with park in place of an unbounded wait on the waiter: park
// blocks until the waiter is notified or a limit of its own passes, and
// returns true for the latter. nullopt when the limit passed with no case
// ready. clock.h builds SelectUntil on it.
Result<std::optional<std::size_t>> SelectParked(const Context& ctx, std::span<const SelectCase> cases,
                                                const std::function<bool(const std::shared_ptr<Waiter>&)>& park);
}  // namespace detail

// Select with a default: the index of a case that is ready now, else nullopt.
std::optional<std::size_t> TrySelect(std::span<const SelectCase> cases);
inline std::optional<std::size_t> TrySelect(std::initializer_list<SelectCase> cases) {
  return TrySelect(std::span<const SelectCase>(cases.begin(), cases.size()));
}

// ---- Chan implementation ----

template <class T>
T Chan<T>::take_front_locked() {
  Item it = std::move(q_.front());
  q_.pop_front();
  if (it.handoff) {
    it.handoff->taken = true;
    it.handoff->sender->Notify();
  } else if (cap_ > 0) {
    send_waiters_.NotifyAll();
  }
  return std::move(it.value);
}

template <class T>
Status Chan<T>::send(const Context& ctx, T v) {
  auto w = std::make_shared<detail::Waiter>();
  std::shared_ptr<Handoff> handoff;
  {
    std::lock_guard l(mu_);
    if (closed_) return Fail(ErrChanClosed());
    if (cap_ > 0) {
      if (q_.size() < cap_) {
        q_.push_back(Item{std::move(v), nullptr});
        recv_waiters_.NotifyAll();
        return {};
      }
      send_waiters_.Add(w);
    } else {
      handoff = std::make_shared<Handoff>();
      handoff->sender = w;
      q_.push_back(Item{std::move(v), handoff});
      recv_waiters_.NotifyAll();
    }
  }
  DoneRegistration reg = ctx.OnDone([w] { w->Notify(); });
  for (;;) {
    w->Wait();
    std::lock_guard l(mu_);
    if (handoff) {
      if (handoff->taken) return {};
      if (closed_ || ctx.Done()) {
        auto it = std::find_if(q_.begin(), q_.end(),
                               [&](const Item& i) { return i.handoff == handoff; });
        if (it != q_.end()) q_.erase(it);
        return Fail(closed_ ? ErrChanClosed() : ctx.Err());
      }
      continue;
    }
    if (closed_) {
      send_waiters_.Remove(w.get());
      return Fail(ErrChanClosed());
    }
    if (q_.size() < cap_) {
      send_waiters_.Remove(w.get());
      q_.push_back(Item{std::move(v), nullptr});
      recv_waiters_.NotifyAll();
      // Another sender may have been woken by the same free slot.
      if (q_.size() < cap_) send_waiters_.NotifyAll();
      return {};
    }
    if (ctx.Done()) {
      send_waiters_.Remove(w.get());
      return Fail(ctx.Err());
    }
  }
}

template <class T>
bool Chan<T>::try_send(T v) {
  std::lock_guard l(mu_);
  if (closed_) return false;
  if (cap_ > 0) {
    if (q_.size() >= cap_) return false;
  } else if (receivers_waiting_ <= q_.size()) {
    return false;
  }
  q_.push_back(Item{std::move(v), nullptr});
  recv_waiters_.NotifyAll();
  return true;
}

template <class T>
std::optional<T> Chan<T>::try_recv() {
  std::lock_guard l(mu_);
  if (q_.empty()) return std::nullopt;
  return take_front_locked();
}

template <class T>
std::optional<std::optional<T>> Chan<T>::poll_recv() {
  std::optional<std::optional<T>> out;
  std::lock_guard l(mu_);
  if (!q_.empty()) {
    out.emplace(std::in_place, take_front_locked());
  } else if (closed_) {
    out.emplace(std::nullopt);
  }
  return out;
}

template <class T>
void Chan<T>::watch_recv(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard l(mu_);
  recv_waiters_.Add(w);
  ++receivers_waiting_;
}

template <class T>
void Chan<T>::unwatch_recv(const detail::Waiter* w) {
  std::lock_guard l(mu_);
  recv_waiters_.Remove(w);
  --receivers_waiting_;
}

template <class T>
std::optional<T> Chan<T>::recv(const Context& ctx) {
  std::optional<T> out;
  (void)Select(ctx, {RecvCase(*this, [&](std::optional<T> v) { out = std::move(v); })});
  return out;
}

template <class T>
void Chan<T>::close() {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  // Blocked capacity-0 senders fail; values already accepted stay.
  for (auto it = q_.begin(); it != q_.end();) {
    if (it->handoff) {
      it->handoff->sender->Notify();
      it = q_.erase(it);
    } else {
      ++it;
    }
  }
  recv_waiters_.NotifyAll();
  send_waiters_.NotifyAll();
}

}  // namespace kelm
