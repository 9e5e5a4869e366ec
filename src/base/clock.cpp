#include "base/clock.h"

#include <algorithm>
#include <thread>

namespace kelm {

namespace detail {

struct TimerState : std::enable_shared_from_this<TimerState> {
  enum class Kind { kChan, kFunc, kTicker };

  TimerState(Clock* c, Kind k) : clock(c), kind(k) {}

  // mu held, d > 0.
  void ArmLocked(Duration d) {
    armed = true;
    ++gen;
    id = clock->ScheduleAfter(d, [self = shared_from_this(), g = gen] { self->Fire(g); });
  }

  // mu held: forget the pending entry and any undelivered tick.
  bool DisarmLocked() {
    bool was = armed;
    armed = false;
    ++gen;
    if (was) clock->Unschedule(id);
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
          ArmLocked(period);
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
        ArmLocked(d);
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
  if (auto t = s_->ch.recv(ctx)) return *t;
  return Fail(ctx.Err());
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

// ---- real clock ----

namespace {

// One thread runs every real timer's function, in due order. Started on the
// first timer so programs that never wait pay nothing.
class RealClockImpl final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  std::uint64_t ScheduleAfter(Duration d, std::function<void()> fn) override {
    auto due = SaturatingAddTime(std::chrono::steady_clock::now(), std::max(d, Duration::zero()));
    std::lock_guard l(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    std::uint64_t id = next_id_++;
    bool earliest = queue_.empty() || due < queue_.begin()->first.first;
    queue_.emplace(std::make_pair(due, id), std::move(fn));
    due_by_id_.emplace(id, due);
    if (earliest) cv_.notify_one();
    return id;
  }

  bool Unschedule(std::uint64_t id) override {
    std::lock_guard l(mu_);
    auto it = due_by_id_.find(id);
    if (it == due_by_id_.end()) return false;
    queue_.erase({it->second, id});
    due_by_id_.erase(it);
    return true;
  }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  [[noreturn]] void Run() {
    std::unique_lock l(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = queue_.begin();
      SteadyTime due = first->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(l, due);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      due_by_id_.erase(first->first.second);
      queue_.erase(first);
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> queue_;
  std::unordered_map<std::uint64_t, SteadyTime> due_by_id_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: its thread may still be waiting at exit.
  static RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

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
