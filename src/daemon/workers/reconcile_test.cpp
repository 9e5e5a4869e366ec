#include "daemon/workers/reconcile.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_latch.h"

namespace kelm::daemon {
namespace reconcile_test {
namespace {

using namespace std::chrono_literals;

TEST(ReconcileBroadcasterTest, FirstFiresThenRateLimitedByTheClock) {
  FakeClock clock;
  reconcileBroadcaster b(1s, clock);
  auto waiting = b.notify();
  EXPECT_FALSE(waiting->closed());

  EXPECT_TRUE(b.broadcast());  // the first always fires
  EXPECT_TRUE(waiting->closed());
  EXPECT_TRUE(b.notify()->closed());  // the pending mark, once
  auto next = b.notify();
  EXPECT_FALSE(next->closed());

  clock.Advance(500ms);
  EXPECT_FALSE(b.broadcast());  // too soon: nobody wakes, nothing pending
  EXPECT_FALSE(next->closed());
  EXPECT_EQ(b.notify(), next);

  clock.Advance(500ms);  // exactly 1 s after the one that fired
  EXPECT_TRUE(b.broadcast());
  EXPECT_TRUE(next->closed());

  // The ignored broadcast did not move the reference point.
  clock.Advance(999ms);
  EXPECT_FALSE(b.broadcast());
  clock.Advance(1ms);
  EXPECT_TRUE(b.broadcast());
}

TEST(ReconcileBroadcasterTest, BroadcastWithoutWaiterReachesTheNextNotify) {
  FakeClock clock;
  reconcileBroadcaster b(1s, clock);
  EXPECT_TRUE(b.broadcast());
  auto first = b.notify();
  EXPECT_TRUE(first->closed());
  auto second = b.notify();
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(b.notify(), second);  // the current queue, not another fresh one
}

TEST(ReconcileBroadcasterTest, EveryWaiterOnTheQueueWakes) {
  FakeClock clock;
  reconcileBroadcaster b(1s, clock);
  constexpr int kWaiters = 3;
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  test::Latch holding(kWaiters);
  std::atomic<int> woken{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        auto q = b.notify();
        holding.count_down();
        // Closed, not timed out: recv gives nothing and ctx is still alive.
        if (!q->recv(ctx) && !ctx.Done()) woken.fetch_add(1);
      });
    }
    holding.wait();
    EXPECT_TRUE(b.broadcast());
  }
  cancel();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_TRUE(b.notify()->closed());
  EXPECT_FALSE(b.notify()->closed());
}

TEST(ReconcileBroadcasterTest, ConcurrentBroadcastAndNotify) {
  // Interval 0 on a clock that stands still: every broadcast fires, so the
  // queue is swapped as often as possible while others take and wait on it.
  FakeClock clock;
  reconcileBroadcaster b(Duration::zero(), clock);
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  auto [ctx, cancel] = WithTimeout(Background(), 30s);
  std::atomic<bool> stop{false};
  std::atomic<int> woken{0};
  {
    std::jthread broadcaster([&] {
      while (!stop.load()) b.broadcast();
    });
    {
      std::vector<std::jthread> waiters;
      for (int t = 0; t < kThreads; ++t) {
        waiters.emplace_back([&] {
          for (int i = 0; i < kRounds; ++i) {
            // Every queue handed out is closed by some later broadcast.
            if (!b.notify()->recv(ctx) && !ctx.Done()) woken.fetch_add(1);
          }
        });
      }
    }
    stop.store(true);
  }
  cancel();
  EXPECT_EQ(woken.load(), kThreads * kRounds);
}

TEST(WorkspaceChangeSignalTest, HoldsOneSignal) {
  workspaceChangeSignal s;
  EXPECT_TRUE(s.signal());
  EXPECT_FALSE(s.signal());  // dropped, not queued
  EXPECT_TRUE(s.ch->try_recv().has_value());
  EXPECT_FALSE(s.ch->try_recv().has_value());
}

}  // namespace
}  // namespace reconcile_test
}  // namespace kelm::daemon
