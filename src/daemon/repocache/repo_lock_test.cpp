/*
 * Drives the per-repository lock with real threads, checking how foreground holders and waiters
 * share it with maintenance. A test parks a thread at a known point, polls the cache's activity
 * counts until the expected state shows, and then takes the next step. Latches and atomics keep
 * that state steady while it is checked. Plain variables written by a thread are read after its
 * join, which makes the write visible.
 */
#include "daemon/repocache/repo_lock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "daemon/repocache/cache.h"
#include "support/test_latch.h"

namespace kelm::daemon::repocache {
namespace repo_lock_test {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) for another thread to reach a state.
bool eventually(const std::function<bool()>& pred) {
  // 5000 sleeps of 1 ms give a slow machine at least five seconds before the wait fails.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, so that a state reached during the final sleep still counts.
  return pred();
}

// Both counts come from one Activity() answer, so a change between two calls cannot mix them.
bool activityIs(Cache& cache, int maintenance, int waiters) {
  auto a = *cache.Activity();
  return a.MaintenanceActive == maintenance && a.ForegroundWaiters == waiters;
}

const std::string kRepo = "/cache/ws/repo.git";

TEST(RepoCacheLock, ForegroundPreemptsMaintenanceAndTakesTheLockAfterItUnlocks) {
  Cache cache("/cache", DiscardLogger());
  test::Latch maintenanceMayReturn(1);
  std::atomic<bool> maintenanceRunning{false};
  Error maintenanceCause;
  std::jthread maintenance([&] {
    auto [ran, err] = cache.WithRepoMaintenance(Background(), kRepo, [&](const Context& ctx) -> Status {
      // Set from inside the callback, so the foreground thread starts when maintenance already
      // holds the lock.
      maintenanceRunning = true;
      ctx.Wait();
      maintenanceCause = Cause(ctx);
      // Keeps the lock held after the cancel has arrived; without it the state "one maintenance,
      // one waiter" could pass unseen.
      maintenanceMayReturn.wait();
      return {};
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(err);
  });
  ASSERT_TRUE(eventually([&] { return maintenanceRunning.load(); }));

  std::atomic<bool> acquired{false};
  std::jthread foreground([&] {
    ASSERT_TRUE(cache.WithRepoLock(kRepo, [&]() -> Status {
      acquired = true;
      return {};
    }));
  });
  ASSERT_TRUE(eventually([&] { return activityIs(cache, 1, 1); }));
  EXPECT_FALSE(acquired.load());
  maintenanceMayReturn.count_down();
  foreground.join();
  maintenance.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(maintenanceCause, ErrMaintenancePreempted());
  EXPECT_TRUE(activityIs(cache, 0, 0));
}

// The deadline runs on the fake clock, so it passes at Advance() and not by real time.
TEST(RepoCacheLock, WaiterPastItsDeadlineLeavesTheCount) {
  FakeClock clock;
  Cache cache("/cache", DiscardLogger());
  auto lock = cache.lockForRepo(kRepo);
  lock->Lock();
  auto [ctx, cancel] = WithTimeout(Background(), 1s, clock);
  Status result;
  std::jthread waiter([&, ctx = ctx] { result = lock->LockContext(ctx); });
  // The clock may move only once the waiter is counted; earlier, the deadline could pass before it
  // had queued.
  ASSERT_TRUE(eventually([&] { return activityIs(cache, 0, 1); }));
  clock.Advance(1s);
  waiter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrDeadlineExceeded());
  EXPECT_TRUE(activityIs(cache, 0, 0));
  EXPECT_TRUE(lock->Unlock());  // still held by its first owner
  cancel();
}

// The context is checked even when the lock could be had at once, and its own cause comes back.
TEST(RepoCacheLock, DoneContextFailsEvenOnAFreeLock) {
  repoLock lock;
  auto [ctx, cancel] = WithCancelCause(Background());
  const Error cause = Error::New("stop");
  cancel(cause);
  auto st = lock.LockContext(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), cause);
  EXPECT_FALSE(lock.Unlock());  // it was never taken
}

TEST(RepoCacheLock, TwoLockersAndOneReleaseGiveOneGrant) {
  Cache cache("/cache", DiscardLogger());
  auto lock = cache.lockForRepo(kRepo);
  lock->Lock();
  std::atomic<int> grants{0};
  test::Latch holdersMayUnlock(1);
  auto locker = [&] {
    lock->Lock();
    ++grants;
    // The winner stays here with the lock, so a second grant could not be explained by an early
    // release.
    holdersMayUnlock.wait();
    EXPECT_TRUE(lock->Unlock());
  };
  std::jthread a(locker), b(locker);
  ASSERT_TRUE(eventually([&] { return activityIs(cache, 0, 2); }));
  EXPECT_TRUE(lock->Unlock());
  // The grant is recorded before the winner's Lock() returns and counts it.
  ASSERT_TRUE(eventually([&] { return activityIs(cache, 0, 1) && grants.load() == 1; }));
  EXPECT_TRUE(activityIs(cache, 0, 1));  // the other locker still waits
  EXPECT_EQ(grants.load(), 1);
  holdersMayUnlock.count_down();
  a.join();
  b.join();
  EXPECT_EQ(grants.load(), 2);
}

TEST(RepoCacheLock, MaintenanceIsRefusedWhileForegroundHoldsOrWaits) {
  Cache cache("/cache", DiscardLogger());
  auto lock = cache.lockForRepo(kRepo);
  int runs = 0;
  auto fn = [&](const Context&) -> Status {
    ++runs;
    return Fail(Error::New("maintenance failed"));
  };

  lock->Lock();
  // A refusal is not a failure: ran is false and the error is empty.
  auto [ran, err] = cache.WithRepoMaintenance(Background(), kRepo, fn);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(err);

  std::jthread waiter([&] {
    lock->Lock();
    EXPECT_TRUE(lock->Unlock());
  });
  ASSERT_TRUE(eventually([&] { return activityIs(cache, 0, 1); }));
  std::tie(ran, err) = cache.WithRepoMaintenance(Background(), kRepo, fn);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(err);
  EXPECT_TRUE(lock->Unlock());
  waiter.join();
  EXPECT_EQ(runs, 0);

  // The lock is free by now, so the finished context alone is what stops this run.
  auto [done, cancel] = WithCancel(Background());
  cancel();
  std::tie(ran, err) = cache.WithRepoMaintenance(done, kRepo, fn);
  EXPECT_FALSE(ran);

  // With the lock free the callback runs, and its own error comes back next to ran being true.
  std::tie(ran, err) = cache.WithRepoMaintenance(Background(), kRepo, fn);
  EXPECT_TRUE(ran);
  EXPECT_EQ(err.Message(), "maintenance failed");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(activityIs(cache, 0, 0));
}

TEST(RepoCacheLock, CancelMaintenanceWaitsForTheUnlock) {
  Cache cache("/cache", DiscardLogger());
  cache.CancelMaintenance();  // nothing running: returns at once

  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  Error cause;
  std::jthread maintenance([&] {
    (void)cache.WithRepoMaintenance(Background(), kRepo, [&](const Context& ctx) -> Status {
      running = true;
      ctx.Wait();
      cause = Cause(ctx);
      // Slow to wind down: CancelMaintenance must still wait for it.
      std::this_thread::sleep_for(50ms);
      finished = true;
      return {};
    });
  });
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  cache.CancelMaintenance();
  // Checked before the join: a CancelMaintenance that returned early would still find finished
  // false here.
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(cache.Activity()->MaintenanceActive, 0);
  maintenance.join();
  EXPECT_EQ(cause, ErrMaintenancePreempted());
}

}  // namespace
}  // namespace repo_lock_test
}  // namespace kelm::daemon::repocache
