#pragma once
// A FakeClock that also tells where the waits on it stand, so that a test
// advances it only once the code under test waits for the time the test
// means.
//
// A thread reads the time and then arms its wait. An advance that lands in
// between moves that wait past its mark: a worker that read 2 s and means
// to wake at 12 s arms "10 s from now" once the clock is at 12 s, and
// wakes at 22 s. Counting armed timers alone does not tell such a wait from
// a timer another thread is about to replace, nor a wait armed for a time
// it has since been told to move; State() tells the due time and which of
// the armed timers are threads parked in a wait (SelectFor).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/gofmt.h"
#include "support/local_checks.h"

namespace kelm::test {

// Safe for concurrent use.
class WatchedClock : public FakeClock {
 public:
  struct Armed {
    std::size_t timers = 0;         // timers, sleeps and wait limits armed now
    std::size_t parked = 0;         // threads inside a wait with a limit, that limit armed
    std::optional<TimePoint> next;  // the earliest due time armed; nullopt without any
  };

  // One consistent view. Exact while no advance runs, which is when a test
  // looks.
  Armed State() const {
    std::lock_guard l(mu_);
    Armed a;
    a.timers = due_.size();
    a.parked = parked_;
    for (const auto& [id, at] : due_) {
      if (!a.next || at < *a.next) a.next = at;
    }
    return a;
  }

  // Waits (bounded by kHangGuard) until the code under test waits for at and
  // nothing else moves: one timer armed, due at at, and as many threads
  // parked on it as threads() says should be (none: a timer that no thread
  // waits on, such as one whose function runs in Advance). threads() is
  // asked afresh each time, as the threads that should be parked come and
  // go. The failure tells what was armed instead.
  ::testing::AssertionResult WaitsOnlyFor(TimePoint at, const std::function<long()>& threads) {
    Armed armed;
    long expected = 0;
    const bool settled = Eventually([&] {
      armed = State();
      expected = threads();
      return armed.timers == 1 && armed.next == at && static_cast<long>(armed.parked) == expected;
    });
    if (settled) return ::testing::AssertionSuccess();
    const TimePoint now = Now();
    return ::testing::AssertionFailure()
           << "waiting for a wait " << FormatDuration(at - now) << " from now: " << armed.timers
           << " timers armed, the first "
           << (armed.next ? FormatDuration(*armed.next - now) + " from now" : std::string("none")) << "; "
           << armed.parked << " threads parked of " << expected;
  }

  std::uint64_t ScheduleAfter(Duration d, std::function<void()> fn) override {
    std::lock_guard l(mu_);
    return scheduleLocked(d, std::move(fn));
  }

  bool Unschedule(std::uint64_t id) override {
    std::lock_guard l(mu_);
    due_.erase(id);
    return FakeClock::Unschedule(id);
  }

  // Clock::ParkUntil's wait, counted as parked from the moment its limit is
  // armed until it wakes.
  bool ParkUntil(const std::shared_ptr<detail::Waiter>& w, Duration deadline) override {
    std::uint64_t id = 0;
    {
      std::lock_guard l(mu_);
      const Duration left = deadline - Monotonic();
      if (left <= Duration::zero()) return true;
      id = scheduleLocked(left, [w] { w->Notify(); });
      ++parked_;
    }
    w->Wait();
    std::lock_guard l(mu_);
    --parked_;
    due_.erase(id);
    // An entry no longer pending has fired: the limit is reached.
    return !FakeClock::Unschedule(id);
  }

 private:
  // mu_ held. The entry's function runs in Advance, after the base clock
  // let go of its lock, and only then takes mu_: the id is known by then.
  std::uint64_t scheduleLocked(Duration d, std::function<void()> fn) {
    auto id = std::make_shared<std::uint64_t>(0);
    *id = FakeClock::ScheduleAfter(d, [this, id, fn = std::move(fn)] {
      {
        std::lock_guard l(mu_);
        due_.erase(*id);
      }
      fn();
    });
    due_[*id] = Now() + std::max(d, Duration::zero());
    return *id;
  }

  mutable std::mutex mu_;  // taken before the base clock's lock
  std::map<std::uint64_t, TimePoint> due_;
  std::size_t parked_ = 0;
};

}  // namespace kelm::test
