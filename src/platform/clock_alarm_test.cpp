#include "platform/clock_alarm.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace kelm::platform {
namespace clock_alarm_test {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Waits for a thread's Wait to return; the limit only guards a hang.
bool Returns(std::future<void>& f) { return f.wait_for(30s) == std::future_status::ready; }

TEST(ClockAlarm, WaitEndsAtTheTimeSetLast) {
  auto alarm = NewClockAlarm();
  ASSERT_TRUE(alarm.has_value()) << alarm.error().Message();
  ClockAlarm& a = **alarm;

  // A time already passed ends a wait at once, also after a disarm.
  a.Disarm();
  a.ArmAt(steady::now() - 1s);
  a.Wait();

  // A thread asleep for an hour away wakes at the earlier time set from
  // here: the sleeper needs no other wake-up to learn of it.
  a.ArmAt(steady::now() + 1h);
  std::atomic<bool> waiting{false};
  std::promise<void> woke;
  auto woken = woke.get_future();
  std::thread t([&] {
    waiting = true;
    a.Wait();
    woke.set_value();
  });
  while (!waiting) std::this_thread::yield();
  const auto set = steady::now();
  a.ArmAt(set + 2ms);
  ASSERT_TRUE(Returns(woken));
  EXPECT_GE(steady::now(), set + 2ms);
  t.join();
}

TEST(ClockAlarm, RealClockTimersRunOnIt) {
  auto alarm = NewClockAlarm();
  ASSERT_TRUE(alarm.has_value()) << alarm.error().Message();
  // The clock's thread may already sleep on its condition variable (other
  // tests in this program use timers): it moves over to the alarm.
  SetRealClockAlarm(std::move(*alarm));
  Clock& clock = RealClock();

  // An earlier timer re-arms the alarm; a stopped earliest one gives way to
  // the next.
  auto late = clock.AfterFunc(1h, [] { ADD_FAILURE() << "an hour passed?"; });
  auto stopped = clock.AfterFunc(30min, [] { ADD_FAILURE() << "stopped timer ran"; });
  std::promise<void> fired;
  auto f = fired.get_future();
  auto soon = clock.AfterFunc(2ms, [&] { fired.set_value(); });
  EXPECT_TRUE(stopped->Stop());
  ASSERT_TRUE(Returns(f));
  EXPECT_TRUE(late->Stop());

  // Waits with a limit and sleeps still end.
  auto [ctx, cancel] = WithTimeout(Background(), 3ms);
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  EXPECT_TRUE(Sleep(Background(), 1ms).has_value());
}

}  // namespace
}  // namespace clock_alarm_test
}  // namespace kelm::platform
