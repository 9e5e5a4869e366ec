#include "base/clock.h"

#include <algorithm>
#include <thread>

#include "base/thread_start.h"

namespace kelm {

namespace detail {

struct TimerState : std::enable_shared_from_this<TimerState> {
  enum class Kind { kChan, kFunc, kTicker };

  TimerState(Clock* c, Kind k) : clock(c), kind(k) {}

  // mu held, d > 0. True when fn is due now and the caller must run it
  // outside mu: an entry the clock could not schedule (no timer thread)
  // counts as due at once, so a wait on it ends instead of hanging. A
  // channel timer then delivers at once, a ticker delivers one tick and
  // stays unarmed; both record the refusal for Wait.
  bool ArmLocked(Duration d) {
    ++gen;
    id = clock->ScheduleAfter(d, [self = shared_from_this(), g = gen] { self->Fire(g); });
    armed = id != 0;
    if (armed) {
      armError.reset();
      return false;
    }
    armError = Errorf("arm timer: start thread: the clock's timer thread could not be made");
    if (kind == Kind::kFunc) return true;
    ch.try_send(clock->Now());
    return false;
  }

  // mu held: forget the pending entry and any undelivered tick.
  bool DisarmLocked() {
    bool was = armed;
    armed = false;
    ++gen;
    if (was) clock->Unschedule(id);
    armError.reset();
    while (ch.try_recv()) {
    }
    return was;
  }

  void Fire(std::uint64_t g) {
    std::function<void()> f;
    {
      std::lock_guard l(mu);
      if (!armed || g != gen) return;  // stopped or re-armed since
      TimePoint now = clock->Now();
      switch (kind) {
        case Kind::kChan:
          armed = false;
          ch.try_send(now);
          break;
        case Kind::kTicker:
          ch.try_send(now);  // a full channel drops the tick
          ArmLocked(period);  // a ticker never asks for fn
          break;
        case Kind::kFunc:
          armed = false;
          f = fn;
          break;
      }
    }
    if (f) f();
  }

  // Returns whether it was armed.
  bool Reset(Duration d) {
    std::function<void()> f;
    bool was;
    {
      std::lock_guard l(mu);
      was = DisarmLocked();
      if (kind == Kind::kTicker) {
        period = std::max<Duration>(d, std::chrono::milliseconds(1));
        ArmLocked(period);
      } else if (d > Duration::zero()) {
        if (ArmLocked(d)) f = fn;
      } else if (kind == Kind::kChan) {
        ch.try_send(clock->Now());
      } else {
        f = fn;
      }
    }
    if (f) f();
    return was;
  }

  bool Stop() {
    std::lock_guard l(mu);
    return DisarmLocked();
  }

  Clock* clock;
  const Kind kind;
  std::mutex mu;
  std::uint64_t gen = 0;
  std::uint64_t id = 0;
  bool armed = false;
  // Set while the last arm was refused (the tick on ch came from that).
  std::optional<Error> armError;
  Duration period{};
  Chan<TimePoint> ch{1};
  std::function<void()> fn;
};

}  // namespace detail

// ---- Timer / Ticker ----

Timer::~Timer() {
  if (s_->kind == detail::TimerState::Kind::kChan) s_->Stop();
}
Chan<TimePoint>& Timer::C() { return s_->ch; }
bool Timer::Stop() { return s_->Stop(); }
bool Timer::Reset(Duration d) { return s_->Reset(d); }
Result<TimePoint> Timer::Wait(const Context& ctx) {
  auto t = s_->ch.recv(ctx);
  if (!t) return Fail(ctx.Err());
  std::lock_guard l(s_->mu);
  if (s_->armError) return Fail(*s_->armError);
  return *t;
}

Ticker::~Ticker() { s_->Stop(); }
Chan<TimePoint>& Ticker::C() { return s_->ch; }
void Ticker::Stop() { s_->Stop(); }
void Ticker::Reset(Duration period) { s_->Reset(period); }

// ---- Clock ----

std::shared_ptr<Timer> Clock::NewTimer(Duration d) {
  auto s = std::make_shared<detail::TimerState>(this, detail::TimerState::Kind::kChan);
  s->Reset(d);
  return std::make_shared<Timer>(std::move(s));
}

std::shared_ptr<Ticker> Clock::NewTicker(Duration period) {
  auto s = std::make_shared<detail::TimerState>(this, detail::TimerState::Kind::kTicker);
  s->Reset(period);
  return std::make_shared<Ticker>(std::move(s));
}

std::shared_ptr<Timer> Clock::AfterFunc(Duration d, std::function<void()> fn) {
  auto s = std::make_shared<detail::TimerState>(this, detail::TimerState::Kind::kFunc);
  s->fn = std::move(fn);
  s->Reset(d);
  return std::make_shared<Timer>(std::move(s));
}

Duration Clock::Monotonic() { return Now().time_since_epoch(); }

bool Clock::ParkUntil(const std::shared_ptr<detail::Waiter>& w, Duration deadline) {
  Duration left = deadline - Monotonic();
  if (left <= Duration::zero()) return true;
  std::uint64_t id = ScheduleAfter(left, [w] { w->Notify(); });
  if (id == 0) return true;  // not schedulable: the limit counts as reached
  w->Wait();
  // An entry no longer pending has fired (or is firing): the limit is
  // reached, and its late notice on w is harmless.
  return !Unschedule(id);
}

// ---- real clock ----

namespace {

// One thread runs every real timer's function, in due order. Started on the
// first timer so programs that never wait pay nothing.
class RealClockImpl final : public Clock {
 public:
  RealClockImpl() = default;
  // Only clocks of NewRealClock end; RealClock's lives as long as the
  // process. Entries still pending never run.
  ~RealClockImpl() override {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      if (alarm_) alarm_->ArmAt(std::chrono::steady_clock::now());
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  TimePoint Now() override { return std::chrono::system_clock::now(); }

  Duration Monotonic() override { return std::chrono::steady_clock::now().time_since_epoch(); }

  bool ParkUntil(const std::shared_ptr<detail::Waiter>& w, Duration deadline) override {
    SteadyTime until{std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)};
    if (w->WaitUntil(until)) return false;
    return std::chrono::steady_clock::now() >= until;
  }

  std::uint64_t ScheduleAfter(Duration d, std::function<void()> fn) override {
    auto due = SaturatingAddTime(std::chrono::steady_clock::now(), std::max(d, Duration::zero()));
    bool wake = false;
    std::uint64_t id;
    {
      std::lock_guard l(mu_);
      // Refused (a used-up task limit): nothing is scheduled, and the next
      // timer tries again.
      if (!StartLocked()) return 0;
      id = next_id_++;
      bool earliest = queue_.empty() || due < queue_.begin()->first.first;
      queue_.emplace(std::make_pair(due, id), std::move(fn));
      due_by_id_.emplace(id, due);
      if (earliest) wake = MoveWakeUpLocked();
    }
    if (wake) cv_.notify_one();
    return id;
  }

  // Makes the timer thread now unless it runs; false when it cannot be made.
  Status Start() {
    std::lock_guard l(mu_);
    return StartLocked();
  }

  bool Unschedule(std::uint64_t id) override {
    std::lock_guard l(mu_);
    auto it = due_by_id_.find(id);
    if (it == due_by_id_.end()) return false;
    bool earliest = queue_.begin()->first.second == id;
    queue_.erase({it->second, id});
    due_by_id_.erase(it);
    // With an alarm the thread need not wake at the stopped time. Without
    // one it does, finds nothing due and sleeps on: cheaper than a wake now.
    if (earliest && alarm_) MoveWakeUpLocked();
    return true;
  }

  void SetAlarm(std::unique_ptr<ClockAlarm> alarm) {
    {
      std::lock_guard l(mu_);
      if (alarm_) return;
      alarm_ = std::move(alarm);
      if (!started_) return;
    }
    // A thread asleep on the condition variable moves over to the alarm.
    cv_.notify_one();
  }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // mu_ held. Points the thread's next wake-up at the earliest entry (none
  // when the queue is empty); true when the thread must be notified for it.
  Status StartLocked() {
    if (started_) return {};
    auto t = StartThread([this] { Run(); });
    if (!t) return Fail(Wrap(t.error(), "start the clock's timer thread"));
    thread_ = std::move(*t);
    started_ = true;
    return {};
  }

  bool MoveWakeUpLocked() {
    if (!alarm_) return true;
    if (queue_.empty()) {
      alarm_->Disarm();
    } else {
      alarm_->ArmAt(queue_.begin()->first.first);
    }
    return false;
  }

  void Run() {
    std::unique_lock l(mu_);
    while (!stopping_) {
      if (!queue_.empty() && std::chrono::steady_clock::now() >= queue_.begin()->first.first) {
        auto first = queue_.begin();
        std::function<void()> fn = std::move(first->second);
        due_by_id_.erase(first->first.second);
        queue_.erase(first);
        l.unlock();
        fn();
        fn = nullptr;
        l.lock();
        continue;
      }
      if (alarm_) {
        // Arming under mu_ orders this against the re-arming by
        // ScheduleAfter and Unschedule; one that lands after the unlock
        // moves the wake-up this Wait sleeps until.
        MoveWakeUpLocked();
        ClockAlarm* alarm = alarm_.get();
        l.unlock();
        alarm->Wait();
        l.lock();
      } else if (queue_.empty()) {
        cv_.wait(l);
      } else {
        // A copy: the entry may be unscheduled while the wait has mu_
        // released, and wait_until reads its deadline again on waking.
        SteadyTime due = queue_.begin()->first.first;
        cv_.wait_until(l, due);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::uint64_t next_id_ = 1;
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> queue_;
  std::unordered_map<std::uint64_t, SteadyTime> due_by_id_;
  std::unique_ptr<ClockAlarm> alarm_;  // never replaced once set
};

RealClockImpl& RealClockInstance() {
  // Never destroyed: its thread may still be waiting at exit.
  static RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

}  // namespace

Clock& RealClock() { return RealClockInstance(); }

Status StartRealClock() { return RealClockInstance().Start(); }

std::unique_ptr<Clock> NewRealClock() { return std::make_unique<RealClockImpl>(); }

void SetRealClockAlarm(std::unique_ptr<ClockAlarm> alarm) { RealClockInstance().SetAlarm(std::move(alarm)); }

// ---- fake clock ----

FakeClock::FakeClock()
    : FakeClock(TimePoint(std::chrono::seconds(1704067200))) {}  // 2024-01-01T00:00:00Z

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() {
  std::lock_guard l(mu_);
  return now_;
}

std::uint64_t FakeClock::ScheduleAfter(Duration d, std::function<void()> fn) {
  std::lock_guard l(mu_);
  TimePoint due = SaturatingAddTime(now_, std::max(d, Duration::zero()));
  std::uint64_t id = next_id_++;
  queue_.emplace(std::make_pair(due, id), Entry{id, std::move(fn)});
  due_by_id_.emplace(id, due);
  changed_.notify_all();
  return id;
}

bool FakeClock::Unschedule(std::uint64_t id) {
  std::lock_guard l(mu_);
  auto it = due_by_id_.find(id);
  if (it == due_by_id_.end()) return false;
  queue_.erase({it->second, id});
  due_by_id_.erase(it);
  changed_.notify_all();
  return true;
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard l(mu_);
    target = SaturatingAddTime(now_, d);
  }
  AdvanceTo(target);
}

void FakeClock::AdvanceTo(TimePoint t) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      auto first = queue_.begin();
      if (first == queue_.end() || first->first.first > t) {
        now_ = std::max(now_, t);
        return;
      }
      now_ = std::max(now_, first->first.first);
      fn = std::move(first->second.fn);
      due_by_id_.erase(first->second.id);
      queue_.erase(first);
      changed_.notify_all();
    }
    fn();
  }
}

Duration FakeClock::AdvanceToNext() {
  TimePoint start, next;
  {
    std::lock_guard l(mu_);
    if (queue_.empty()) return Duration::zero();
    start = now_;
    next = std::max(now_, queue_.begin()->first.first);
  }
  AdvanceTo(next);
  return next - start;
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

std::uint64_t FakeClock::TimersArmed() const {
  std::lock_guard l(mu_);
  return next_id_ - 1;
}

bool FakeClock::BlockUntil(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return changed_.wait_for(l, timeout, [&] { return queue_.size() >= n; });
}

// ---- select with a limit ----

Result<std::optional<std::size_t>> SelectFor(const Context& ctx, std::span<const SelectCase> cases, Duration d,
                                             Clock& clock) {
  const Duration deadline = SaturatingAdd(clock.Monotonic(), d);
  return detail::SelectParked(ctx, cases, [&](const std::shared_ptr<detail::Waiter>& w) {
    return clock.ParkUntil(w, deadline);
  });
}

// ---- sleep ----

Status Sleep(const Context& ctx, Duration d, Clock& clock) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (d <= Duration::zero()) return {};
  auto t = clock.NewTimer(d);
  auto r = t->Wait(ctx);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace kelm
