#pragma once
// Clock: every "now", timer, ticker and sleep in kelm goes through one, so
// timing rules can be driven by a FakeClock in tests.
//
// Timers and tickers deliver on a channel (capacity 1), so they combine with
// other channels in Select. Stop and Reset also drain that channel: after they
// return, no stale tick from before is received.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm {

namespace detail {
struct TimerState;
}

// A one-shot timer. Made by Clock::NewTimer (delivers its fire time on C())
// or Clock::AfterFunc (calls a function instead).
class Timer {
 public:
  explicit Timer(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // A channel timer is stopped when its handle goes; an AfterFunc timer
  // still runs its function.
  ~Timer();

  // Receives the fire time. Never closed.
  Chan<TimePoint>& C();
  // Prevents firing. True when the timer was armed (and now is not).
  bool Stop();
  // Re-arms to fire d from now. True when it was still armed before.
  bool Reset(Duration d);
  // Waits for the fire time (consuming it); ctx.Err() when ctx is done first;
  // "… start thread: …" when the timer could not be armed (see
  // Clock::ScheduleAfter).
  Result<TimePoint> Wait(const Context& ctx);

 private:
  std::shared_ptr<detail::TimerState> s_;
};

// Delivers the time on C() every period. A slow receiver misses ticks rather
// than getting a backlog.
class Ticker {
 public:
  explicit Ticker(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  Chan<TimePoint>& C();
  void Stop();
  // New period, counted from now.
  void Reset(Duration period);

 private:
  std::shared_ptr<detail::TimerState> s_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;

  // A timer that fires once, d from now (at once when d <= 0).
  virtual std::shared_ptr<Timer> NewTimer(Duration d);
  // period must be positive; shorter than 1ms counts as 1ms.
  virtual std::shared_ptr<Ticker> NewTicker(Duration period);
  // Calls fn once, d from now, on the clock's timer thread (FakeClock: in
  // Advance). With d <= 0 fn runs at once on this thread.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn);

  Duration Since(TimePoint t) { return Now() - t; }
  Duration Until(TimePoint t) { return t - Now(); }

  // An instant that only moves forward, as time since an origin of the
  // clock's choosing (the real clock: its steady time; a fake clock: Now).
  // Schedules kept on it ignore changes of the wall clock, as timers do.
  virtual Duration Monotonic();

  // Select's wait with a limit (SelectFor): blocks until w is notified or
  // Monotonic() reaches deadline; true for the latter. May return early
  // with false. The default arms a timer entry; the real clock waits on w
  // itself, so its timer thread is not involved.
  virtual bool ParkUntil(const std::shared_ptr<detail::Waiter>& w, Duration deadline);

  // Low-level scheduling under the timers; use the timers instead. fn must
  // not be run synchronously inside ScheduleAfter. Returns the entry's id,
  // or 0 when the entry could not be scheduled (the real clock could not
  // make its timer thread); fn then never runs. A timer whose entry cannot
  // be scheduled counts as due at once: a channel timer or ticker delivers
  // at once (a ticker then stays stopped) and Timer::Wait fails with the
  // refusal; an AfterFunc runs its function at once on the arming thread.
  virtual std::uint64_t ScheduleAfter(Duration d, std::function<void()> fn) = 0;
  // True when the entry was still pending (and now never runs).
  virtual bool Unschedule(std::uint64_t id) = 0;
};

// The process's real clock. Its timers run on one lazily started thread.
// When that thread cannot be made, timers count as due at once (see
// ScheduleAfter) and a later timer tries again.
Clock& RealClock();

// Makes the real clock's timer thread now, unless it already runs. A
// program that must not start without working timers (the daemon) calls it
// first; fails with "start the clock's timer thread: start thread: …".
Status StartRealClock();

// A real clock apart from RealClock(), with a timer thread of its own (made
// on its first timer, joined when the clock is destroyed; entries still
// pending then never run). For tests of the real clock itself.
std::unique_ptr<Clock> NewRealClock();

// A module's clock that its tests may replace: RealClock until replaced,
// again after replace(nullptr). Replace only while the module runs nothing
// timed. Constant-initialised, so a namespace-scope one costs nothing at
// start-up.
class ReplaceableClock {
 public:
  constexpr ReplaceableClock() = default;
  ReplaceableClock(const ReplaceableClock&) = delete;
  ReplaceableClock& operator=(const ReplaceableClock&) = delete;

  Clock& get() const {
    Clock* c = clock_.load(std::memory_order_acquire);
    return c != nullptr ? *c : RealClock();
  }
  void replace(Clock* clock) { clock_.store(clock, std::memory_order_release); }

 private:
  std::atomic<Clock*> clock_{nullptr};
};

// A timer in the kernel that the real clock's thread sleeps on. Another
// thread re-arms it for an earlier timer without waking that thread, and
// disarms it for a stopped one without a wake-up at the stopped time; a
// condition variable needs a wake-up for both. Made by the platform layer.
class ClockAlarm {
 public:
  virtual ~ClockAlarm() = default;
  // Sets the next wake-up to t (at once when t has passed), replacing any.
  virtual void ArmAt(std::chrono::steady_clock::time_point t) = 0;
  virtual void Disarm() = 0;
  // Blocks until the armed time has passed; may return early.
  virtual void Wait() = 0;
};

// Lets the real clock's thread sleep on alarm from now on (long-running
// processes that arm and stop many timers install one).
void SetRealClockAlarm(std::unique_ptr<ClockAlarm> alarm);

// A clock that moves only when told to. Timer functions run on the thread
// calling Advance, in due order, with Now() set to each one's due time.
// Like any clock it must outlive the timers, tickers and deadline contexts
// made from it (declare it before them).
class FakeClock : public Clock {
 public:
  // 2024-01-01T00:00:00Z unless given.
  FakeClock();
  explicit FakeClock(TimePoint start);

  TimePoint Now() override;
  std::uint64_t ScheduleAfter(Duration d, std::function<void()> fn) override;
  bool Unschedule(std::uint64_t id) override;

  // Moves time forward by d, firing every timer due on the way, including
  // ones that timers fired on the way arm (ticker periods, re-armed timers).
  void Advance(Duration d);
  // Advance to t; earlier times are ignored.
  void AdvanceTo(TimePoint t);
  // Advances exactly to the earliest armed timer and fires what is due then.
  // Returns how far time moved; zero when nothing is armed.
  Duration AdvanceToNext();

  // Timers, tickers, sleeps and deadlines armed right now.
  std::size_t PendingTimers() const;
  // How many times a timer, ticker, sleep or deadline was armed so far,
  // re-arms included: a test can wait for a timer to be reset, which leaves
  // PendingTimers as it was.
  std::uint64_t TimersArmed() const;
  // Waits (in real time, at most timeout) until at least n timers are armed,
  // so a test can advance only once the code under test is waiting. False
  // on timeout, which only guards against a hang: a loaded machine may take
  // seconds to reach the wait.
  bool BlockUntil(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  struct Entry {
    std::uint64_t id;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  std::uint64_t next_id_ = 1;
  // Due time and insertion order, so equal due times fire in arming order.
  std::map<std::pair<TimePoint, std::uint64_t>, Entry> queue_;
  std::unordered_map<std::uint64_t, TimePoint> due_by_id_;
};

// Select cases for a timer or ticker: fn(TimePoint) or fn().
template <class F = detail::NoOp>
SelectCase TimerCase(Timer& t, F fn = {}) {
  if constexpr (std::is_invocable_v<F&, TimePoint>) {
    return RecvCase(t.C(), [f = std::move(fn)](std::optional<TimePoint> v) mutable { f(*v); });
  } else {
    return RecvCase(t.C(), std::move(fn));
  }
}
template <class F = detail::NoOp>
SelectCase TimerCase(Ticker& t, F fn = {}) {
  if constexpr (std::is_invocable_v<F&, TimePoint>) {
    return RecvCase(t.C(), [f = std::move(fn)](std::optional<TimePoint> v) mutable { f(*v); });
  } else {
    return RecvCase(t.C(), std::move(fn));
  }
}

// Select that also ends once d has passed on clock (from the call): then
// nullopt. A case that is ready wins over a passed limit; a done ctx gives
// ctx.Err() as Select does. A real clock waits without its timer thread.
Result<std::optional<std::size_t>> SelectFor(const Context& ctx, std::span<const SelectCase> cases, Duration d,
                                             Clock& clock = RealClock());

// Waits d on clock. Returns ctx.Err() when ctx is done first (or already),
// "… start thread: …" at once when the wait cannot be timed (Timer::Wait).
Status Sleep(const Context& ctx, Duration d, Clock& clock = RealClock());

}  // namespace kelm
