/*
 * Drives the queue with items that block on a channel, so the tests decide when threads are busy
 * and when they may go on. Custom thread starters count or refuse threads, which shows when Submit
 * asks for one and what it does with an item after a refusal. Timeouts bound the waits.
 */
#include "base/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"

namespace kelm {
namespace work_queue_test {
namespace {

using namespace std::chrono_literals;

// Guards the test against a hang only.
Context hangGuard() { return WithTimeout(Background(), 30s).first; }

TEST(WorkQueue, RunsEverythingOnAtMostItsLimitOfThreadsInOrder) {
  // A limit of one also fixes the order; with three, items race for the mutex after the gate.
  for (std::size_t limit : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(limit);
    std::atomic<int> starts{0};
    WorkQueue q(limit, [&](std::function<void()> fn) {
      starts.fetch_add(1);
      return StartThread(std::move(fn));
    });
    // Every item waits at the gate, so the threads are all busy while the
    // rest queue up behind them.
    Chan<int> gate(0);
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> inside{0}, most{0};
    constexpr int kItems = 40;
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(q.Submit([&, i] {
        int now = inside.fetch_add(1) + 1;
        // Raises the recorded maximum to now. A failed exchange reloads m, so the loop ends once
        // another thread has stored a value at least as high.
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        (void)gate.recv(hangGuard());
        {
          std::lock_guard l(mu);
          order.push_back(i);
        }
        inside.fetch_sub(1);
      }).has_value());
    }
    EXPECT_LE(q.Running(), limit);
    // One send for each item, since each receives once before it finishes.
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(gate.send(hangGuard(), i));
    // The items hold references to locals of this loop body, so they must be finished before it
    // ends.
    ASSERT_TRUE(q.WaitIdle(hangGuard()).has_value());
    EXPECT_EQ(q.Running(), 0u);
    EXPECT_EQ(q.Pending(), 0u);
    EXPECT_EQ(static_cast<int>(order.size()), kItems);
    EXPECT_LE(most.load(), static_cast<int>(limit));
    // A thread that finishes an item takes the next from the queue, so forty items need no more
    // starts than the limit.
    EXPECT_LE(starts.load(), static_cast<int>(limit)) << "a thread per item, not per free slot";
    if (limit == 1) {
      for (int i = 0; i < kItems; ++i) EXPECT_EQ(order[i], i);
    }
  }
}

TEST(WorkQueue, AnItemNothingCanServeGoesBackToItsCaller) {
  bool refuse = true;
  // Reads refuse by reference, so the test can switch refusal on and off between submissions.
  WorkQueue q(2, [&refuse](std::function<void()> fn) -> Result<std::thread> {
    if (refuse) return Fail(Errorf("start thread: Resource temporarily unavailable"));
    return StartThread(std::move(fn));
  });
  bool ran = false;
  auto st = q.Submit([&] { ran = true; });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("start thread"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(ran);
  // The refused item was taken back out, which is also why the wait below returns at once.
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_TRUE(q.WaitIdle(hangGuard()).has_value());

  // With one thread running, a refused second thread leaves the item
  // queued for the first one.
  refuse = false;
  Chan<int> gate(0);
  std::atomic<int> done{0};
  ASSERT_TRUE(q.Submit([&] {
    (void)gate.recv(hangGuard());
    done.fetch_add(1);
  }).has_value());
  // The first item is held at the gate, so the next Submit finds no free thread, asks for a second
  // and is refused.
  refuse = true;
  ASSERT_TRUE(q.Submit([&] { done.fetch_add(1); }).has_value());
  // Still the first thread alone; after the gate opens it runs both items.
  EXPECT_EQ(q.Running(), 1u);
  ASSERT_TRUE(gate.send(hangGuard(), 1));
  ASSERT_TRUE(q.WaitIdle(hangGuard()).has_value());
  EXPECT_EQ(done.load(), 2);
}

TEST(WorkQueue, TheProcessWideTestLimitRefusesItsThreads) {
  WorkQueue q(4);
  // Armed first: the clock's own timer thread must not be the one refused.
  const Context guard = hangGuard();
  ScopedThreadLimit limit(0);
  bool ran = false;
  auto st = q.Submit([&] { ran = true; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "start thread: Resource temporarily unavailable");
  // A single submission asks for a thread once and does not retry.
  EXPECT_EQ(limit.Refused(), 1);
  limit.Allow(1);
  std::atomic<bool> ranLater{false};
  ASSERT_TRUE(q.Submit([&] { ranLater = true; }).has_value());
  ASSERT_TRUE(q.WaitIdle(guard).has_value());
  EXPECT_TRUE(ranLater.load());
  // The first item was dropped on refusal, so the later thread has only the second one to run.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace work_queue_test
}  // namespace kelm
