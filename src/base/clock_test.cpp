#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_start.h"

namespace kelm {
namespace clock_test {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimerFiresOnlyAtItsDueTime) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  auto t = clock.NewTimer(1s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(999ms);
  EXPECT_EQ(t->C().try_recv(), std::nullopt);
  EXPECT_EQ(clock.Now(), start + 999ms);
  clock.Advance(5s);  // overshoot: delivers the due time, not the clock's
  EXPECT_EQ(t->C().try_recv(), start + 1s);
  EXPECT_EQ(clock.Now(), start + 5999ms);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(t->C().try_recv(), std::nullopt);  // fires once
}

TEST(FakeClock, StopAndReset) {
  struct Case {
    std::string name;
    bool fire_first;     // let it fire (and leave the value unread) first
    bool reset;          // Reset(2s) instead of Stop()
    bool want_return;    // Stop/Reset result: was it still armed
    // The value read after advancing 10s, as an offset from start.
    std::optional<Duration> want_value;
  };
  const std::vector<Case> cases = {
      {"stop armed", false, false, true, std::nullopt},
      {"stop fired", true, false, false, std::nullopt},  // the unread value is drained
      {"reset armed", false, true, true, 2s},
      {"reset fired", true, true, false, 3s},  // the stale value is gone, the new one counts from +1s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const TimePoint start = clock.Now();
    auto t = clock.NewTimer(1s);
    if (c.fire_first) clock.Advance(1s);
    bool r = c.reset ? t->Reset(2s) : t->Stop();
    EXPECT_EQ(r, c.want_return);
    EXPECT_EQ(t->C().try_recv(), std::nullopt);
    EXPECT_EQ(clock.PendingTimers(), c.reset ? 1u : 0u);
    EXPECT_EQ(clock.TimersArmed(), c.reset ? 2u : 1u);  // a reset arms anew
    clock.Advance(10s);
    std::optional<TimePoint> got = t->C().try_recv();
    if (c.want_value) {
      EXPECT_EQ(got, start + *c.want_value);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(FakeClock, DroppedTimerDisarms) {
  FakeClock clock;
  { auto t = clock.NewTimer(1s); }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  { auto tk = clock.NewTicker(1s); }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClock, TickerTicksEveryPeriodAndDropsWhenUnread) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  auto tk = clock.NewTicker(10s);
  std::vector<Duration> got;
  for (int i = 0; i < 3; ++i) {
    clock.Advance(10s);
    auto v = tk->C().try_recv();
    ASSERT_TRUE(v.has_value());
    got.push_back(*v - start);
  }
  EXPECT_EQ(got, (std::vector<Duration>{10s, 20s, 30s}));

  // Unread ticks do not pile up: one is kept, the others are dropped.
  clock.Advance(50s);
  EXPECT_EQ(tk->C().try_recv(), start + 40s);
  EXPECT_EQ(tk->C().try_recv(), std::nullopt);

  tk->Reset(1s);  // new period counted from now (+80s)
  clock.Advance(1s);
  EXPECT_EQ(tk->C().try_recv(), start + 81s);

  tk->Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(tk->C().try_recv(), std::nullopt);
}

TEST(FakeClock, AfterFuncOrderAndChains) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    log.push_back(what + "@" + std::to_string((clock.Now() - start) / 1ms));
  };
  auto t3 = clock.AfterFunc(3s, [&] { note("c"); });
  auto t1 = clock.AfterFunc(1s, [&] { note("a"); });
  auto t1b = clock.AfterFunc(1s, [&] { note("b"); });  // same time: arming order
  std::shared_ptr<Timer> chained;
  auto t2 = clock.AfterFunc(2s, [&] {
    note("d");
    // Armed while advancing and due inside the same window: fires too.
    chained = clock.AfterFunc(500ms, [&] { note("e"); });
  });
  auto stopped = clock.AfterFunc(1500ms, [&] { note("never"); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());

  clock.Advance(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"a@1000", "b@1000", "d@2000", "e@2500", "c@3000"}));
  EXPECT_FALSE(t3->Stop());  // already ran

  // A dropped AfterFunc handle still runs its function.
  bool ran = false;
  { auto t = clock.AfterFunc(1s, [&] { ran = true; }); }
  clock.Advance(1s);
  EXPECT_TRUE(ran);

  // Non-positive durations run at once.
  bool now = false;
  clock.AfterFunc(-1s, [&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(FakeClock, AdvanceToNextAndAdvanceTo) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  EXPECT_EQ(clock.AdvanceToNext(), Duration::zero());
  auto a = clock.NewTimer(7s);
  auto b = clock.NewTimer(9s);
  EXPECT_EQ(clock.AdvanceToNext(), 7s);
  EXPECT_TRUE(a->C().try_recv().has_value());
  EXPECT_FALSE(b->C().try_recv().has_value());
  clock.AdvanceTo(start + 1s);  // the past: ignored
  EXPECT_EQ(clock.Now(), start + 7s);
  clock.AdvanceTo(start + 9s);
  EXPECT_TRUE(b->C().try_recv().has_value());
}

TEST(FakeClock, BlockUntilSeesTimersFromOtherThreads) {
  FakeClock clock;
  EXPECT_FALSE(clock.BlockUntil(1, 1ms));  // nothing armed
  std::atomic<int> woke{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 3; ++i) {
    sleepers.emplace_back([&] {
      EXPECT_TRUE(Sleep(Background(), 1min, clock).has_value());
      ++woke;
    });
  }
  ASSERT_TRUE(clock.BlockUntil(3));
  EXPECT_EQ(woke.load(), 0);
  clock.Advance(1min);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woke.load(), 3);
}

TEST(Sleep, Outcomes) {
  FakeClock clock;
  auto [done, cancel_done] = WithCancel(Background());
  cancel_done();
  // Done context: fails at once, even for zero.
  EXPECT_EQ(Sleep(done, 0s, clock).error(), ErrCanceled());
  EXPECT_EQ(Sleep(done, 1h, clock).error(), ErrCanceled());
  // Zero or negative: returns at once.
  EXPECT_TRUE(Sleep(Background(), 0s, clock).has_value());
  EXPECT_TRUE(Sleep(Background(), -5s, clock).has_value());
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // Cancelled while sleeping: its error, and the timer is gone.
  auto [ctx, cancel] = WithCancel(Background());
  Status r;
  std::thread t([&, ctx = ctx] { r = Sleep(ctx, 1h, clock); });
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrCanceled());
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // A deadline on the same fake clock cuts a longer sleep short.
  auto [timed, cancel_timed] = WithTimeout(Background(), 2s, clock);
  std::thread t2([&, timed = timed] { r = Sleep(timed, 1h, clock); });
  ASSERT_TRUE(clock.BlockUntil(2));
  clock.Advance(2s);
  t2.join();
  EXPECT_EQ(r.error(), ErrDeadlineExceeded());
}

TEST(Timer, WaitReturnsTheFireTime) {
  FakeClock clock;
  auto t = clock.NewTimer(4s);
  Result<TimePoint> got = Fail(Error::New("not run"));
  std::thread w([&] { got = t->Wait(Background()); });
  clock.Advance(4s);
  w.join();
  EXPECT_EQ(got, clock.Now());
}

TEST(RealClock, TimersFire) {
  // Short real waits only: proves the timer thread runs, not its precision.
  Clock& clock = RealClock();
  TimePoint before = clock.Now();
  auto t = clock.NewTimer(2ms);
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  auto fired = t->Wait(ctx);
  ASSERT_TRUE(fired.has_value());
  EXPECT_GE(*fired, before);

  std::atomic<bool> ran{false};
  auto f = clock.AfterFunc(1ms, [&] { ran = true; });
  auto stopped = clock.AfterFunc(1h, [] { ADD_FAILURE() << "stopped timer ran"; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_TRUE(Sleep(ctx, 5ms).has_value());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(ran);

  auto [short_ctx, c2] = WithTimeout(Background(), 1ms);
  short_ctx.Wait();
  EXPECT_EQ(short_ctx.Err(), ErrDeadlineExceeded());
}

TEST(RealClock, StoppingTheTimerItsThreadSleepsOnThenAddingAnEarlierOne) {
  // The timer thread sleeps until the earliest timer; stopping that timer and
  // adding one due now wakes it. Repeated so the thread is caught asleep.
  Clock& clock = RealClock();
  auto [ctx, cancel] = WithTimeout(Background(), 30s);
  for (int i = 0; i < 200; ++i) {
    Chan<int> fired(1);
    auto warm = clock.AfterFunc(0ms, [&] { fired.try_send(1); });
    ASSERT_TRUE(fired.recv(ctx).has_value()) << "round " << i;
    auto far = clock.AfterFunc(1h, [] { ADD_FAILURE() << "stopped timer ran"; });
    std::this_thread::yield();
    ASSERT_TRUE(far->Stop());
    auto now = clock.AfterFunc(0ms, [&] { fired.try_send(2); });
    auto got = fired.recv(ctx);
    ASSERT_TRUE(got.has_value()) << "round " << i;
    EXPECT_EQ(*got, 2);
  }
}

TEST(RealClock, WithoutItsTimerThreadTimersAreDueAtOnceAndALaterTimerTriesAgain) {
  auto clock = NewRealClock();
  // Made before the limit: the process clock's thread times this guard.
  auto [guard, cancel] = WithTimeout(Background(), 30s);
  {
    ScopedThreadLimit limit(0);
    auto t = clock->NewTimer(1h);
    auto waited = t->Wait(guard);
    ASSERT_FALSE(waited.has_value()) << "a timer that was never armed fired as if due";
    EXPECT_NE(waited.error().Message().find("start thread"), std::string::npos) << waited.error().Message();
    EXPECT_FALSE(t->Stop()) << "not armed";

    auto slept = Sleep(guard, 1h, *clock);
    ASSERT_FALSE(slept.has_value());
    EXPECT_NE(slept.error().Message().find("start thread"), std::string::npos) << slept.error().Message();

    bool ran = false;
    auto f = clock->AfterFunc(1h, [&] { ran = true; });
    EXPECT_TRUE(ran) << "the function runs on the arming thread, as for a due time";

    auto [timed, cancel_timed] = WithTimeout(Background(), 1h, *clock);
    EXPECT_EQ(timed.Err(), ErrDeadlineExceeded());

    auto tick = clock->NewTicker(1h);
    EXPECT_TRUE(tick->C().try_recv().has_value());
    EXPECT_FALSE(tick->C().try_recv().has_value()) << "one tick, then stopped";

    EXPECT_GE(limit.Refused(), 5);
    EXPECT_FALSE(guard.Done());
  }
  // Threads again: the next timer makes the thread, and a refused one re-arms.
  auto later = clock->NewTimer(1ms);
  EXPECT_TRUE(later->Wait(guard).has_value());
  auto t = clock->NewTimer(1h);
  t->Reset(1ms);
  EXPECT_TRUE(t->Wait(guard).has_value());
  clock.reset();  // joins the clock's thread
}

TEST(SelectFor, OutcomesOnFakeClock) {
  // How the wait ends: a case, the limit, or the context; and the timer
  // entry it armed for its limit is gone afterwards either way.
  enum class End { kCase, kLimit, kCancel };
  struct Case {
    std::string name;
    Duration limit;
    bool ready_first;  // a value is waiting before the call
    End end;
    std::optional<std::size_t> want;  // the case index; nullopt: the limit
    bool want_error;
  };
  const std::vector<Case> cases = {
      {"ready case wins over a passed limit", 0s, true, End::kCase, 0, false},
      {"no limit left: at once", -1s, false, End::kLimit, std::nullopt, false},
      {"value before the limit", 5s, false, End::kCase, 0, false},
      {"limit passes", 5s, false, End::kLimit, std::nullopt, false},
      {"cancelled before the limit", 5s, false, End::kCancel, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Chan<int> ch(1);
    if (c.ready_first) ch.try_send(1);
    auto [ctx, cancel] = WithCancel(Background());
    Result<std::optional<std::size_t>> got = Fail(Error::New("not run"));
    std::vector<SelectCase> one;
    one.push_back(RecvCase(ch));
    std::thread w([&, ctx = ctx] { got = SelectFor(ctx, one, c.limit, clock); });
    if (c.limit > 0s && !c.ready_first) {
      ASSERT_TRUE(clock.BlockUntil(1));  // it waits, with its limit armed
      clock.Advance(c.limit - 1ms);
      switch (c.end) {
        case End::kCase: ch.try_send(1); break;
        case End::kLimit: clock.Advance(1ms); break;
        case End::kCancel: cancel(); break;
      }
    }
    w.join();
    ASSERT_EQ(got.has_value(), !c.want_error);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

TEST(SelectFor, RealClockLimitAndCase) {
  // Short real waits only: proves both ends, not the precision.
  Chan<int> ch(1);
  std::vector<SelectCase> plain;
  plain.push_back(RecvCase(ch));
  auto limit = SelectFor(Background(), plain, 2ms);
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(*limit, std::nullopt);
  std::thread s([&] { ch.try_send(7); });
  int v = 0;
  std::vector<SelectCase> taking;
  taking.push_back(RecvCase(ch, [&](std::optional<int> x) { v = *x; }));
  auto got = SelectFor(Background(), taking, 1h);
  s.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::optional<std::size_t>(0));
  EXPECT_EQ(v, 7);
}

}  // namespace
}  // namespace clock_test
}  // namespace kelm
