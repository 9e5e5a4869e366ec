/*
 * Pins down how the cancellable waits and contextLock end: by time, by cancellation, by a signal
 * or by a release. The sleep cases run against a FakeClock that the test advances by hand; a sleep
 * that has to block goes to a std::async thread, and BlockUntil(1) holds the test back until its
 * timer is armed, since an advance made earlier would not count towards it. The lock cases use
 * real threads, and two of them lock again after a failed attempt to show that its token is still
 * there.
 */
#include "daemon/waits.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::daemon {
namespace waits_test {
namespace {

using namespace std::chrono_literals;

TEST(SleepWithContext, EndsAfterTheDurationAndDisarmsItsTimer) {
  FakeClock clock;
  auto done = std::async(std::launch::async, [&] { return sleepWithContext(Background(), 45s, clock); });
  ASSERT_TRUE(clock.BlockUntil(1));
  // 44 of the 45 s leave the timer one second short, so the future must stay pending; the 20 ms
  // below are real time, apart from the fake clock.
  clock.Advance(44s);
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SleepWithContext, CancelledContextEndsItEarlyAndStopsTheTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  auto done = std::async(std::launch::async, [&] { return sleepWithContext(ctx, 2h, clock); });
  ASSERT_TRUE(clock.BlockUntil(1));
  // The clock is not advanced here, so the cancellation alone can end the 2 h wait.
  cancel();
  auto st = done.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SleepWithContext, AnEndedContextArmsNothing) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(sleepWithContext(ctx, 1s, clock).has_value());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SleepWithContextOrWakeup, AQueuedSignalEndsItAtOnceAndIsConsumed) {
  FakeClock clock;
  wakeupQueue wake(1);
  ASSERT_TRUE(wake.try_send({}));
  // Runs on the test's own thread with nobody to advance the clock, so the queued signal has to
  // end it.
  EXPECT_TRUE(sleepWithContextOrWakeup(Background(), 10min, &wake, clock).has_value());
  EXPECT_FALSE(wake.try_recv().has_value()) << "the signal must be taken";
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SleepWithContextOrWakeup, ASignalDuringTheWaitEndsIt) {
  FakeClock clock;
  wakeupQueue wake(1);
  auto done = std::async(std::launch::async, [&] { return sleepWithContextOrWakeup(Background(), 10min, &wake, clock); });
  ASSERT_TRUE(clock.BlockUntil(1));
  ASSERT_TRUE(wake.try_send({}));
  EXPECT_TRUE(done.get().has_value());
  EXPECT_FALSE(wake.try_recv().has_value());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SleepWithContextOrWakeup, WithoutAQueueItIsAPlainSleep) {
  FakeClock clock;
  auto done = std::async(std::launch::async, [&] { return sleepWithContextOrWakeup(Background(), 5s, nullptr, clock); });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(5s);
  EXPECT_TRUE(done.get().has_value());
}

TEST(ContextLock, AnEndedContextFailsEvenWhenTheLockIsFree) {
  contextLock mu;
  Error cause = Errorf("worker stopping");
  auto [ctx, cancel] = WithCancelCause(Background());
  cancel(cause);
  auto st = mu.Lock(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), cause)) << st.error().Message();
  // The failed attempt took nothing: the lock is still free.
  EXPECT_TRUE(mu.Lock(Background()).has_value());
  mu.Unlock();
}

TEST(ContextLock, ASecondLockerWaitsForUnlock) {
  contextLock mu;
  ASSERT_TRUE(mu.Lock(Background()).has_value());
  std::atomic<bool> got{false};
  std::thread second([&] {
    if (mu.Lock(Background())) got = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load()) << "the lock is held";
  mu.Unlock();
  second.join();
  EXPECT_TRUE(got.load());
  // The second thread ended while holding the lock. The lock is a token in a queue and not tied to
  // a thread, so this thread can release it.
  mu.Unlock();
}

TEST(ContextLock, ASecondLockerGivesUpWithItsOwnContextAndLeavesTheLockUsable) {
  FakeClock clock;
  contextLock mu;
  ASSERT_TRUE(mu.Lock(Background()).has_value());
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  auto waiter = std::async(std::launch::async, [&] { return mu.Lock(ctx); });
  // The armed timer is the deadline of ctx: Lock itself takes no clock.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(5s);
  auto st = waiter.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded())) << st.error().Message();
  mu.Unlock();
  EXPECT_TRUE(mu.Lock(Background()).has_value()) << "the token must not be lost";
  mu.Unlock();
}

TEST(ContextLock, ConcurrentFirstUseGivesOneHolderAtATime) {
  contextLock mu;
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!mu.Lock(Background())) return;
        int now = ++inside;
        int w = worst.load();
        // Raises worst to now. A failed exchange reloads w, so the loop also ends once another
        // thread has recorded a value at least as high.
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        ++count;
        // Lowered before Unlock, so that the next holder counts from 0 and sees 1.
        --inside;
        mu.Unlock();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(worst.load(), 1);
  // 8 threads times 200 rounds; a Lock that failed would end its thread early and leave the count
  // short.
  EXPECT_EQ(count.load(), 1600);
}

}  // namespace
}  // namespace waits_test
}  // namespace kelm::daemon
