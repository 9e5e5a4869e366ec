#include "daemon/workers/duty_loop.h"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/local_checks.h"
#include "support/watched_clock.h"

namespace kelm::daemon {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// A duty blocks on it until the test opens it; a failed assertion opens it
// on the way out so the loop can end.
class Gate {
 public:
  void Wait() { opened_.wait(); }
  void Open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  ~Gate() { Open(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  std::once_flag once_;
};

// The threads a duty ran on, told apart by a mark each thread gets the
// first time it runs one (a thread-local value starts fresh in every new
// thread, even one that reuses an ended thread's id or stack).
class ThreadTally {
 public:
  void Note() {
    thread_local const int* seen = nullptr;
    if (seen == &mark_) return;
    seen = &mark_;
    ++threads_;
  }
  int threads() const { return threads_.load(); }

 private:
  const int mark_ = 0;
  std::atomic<int> threads_{0};
};

class DutyLoopTest : public ::testing::Test {
 protected:
  void Start() {
    auto [c, cancel] = WithCancel(Background());
    stop = cancel;
    runner = std::thread([this, c = c] {
      loop->Run(c);
      returned = true;
    });
  }
  void TearDown() override {
    if (stop) stop();
    if (runner.joinable()) runner.join();
  }

  // Before every advance: the loop waits for due (counted from the test's
  // start) and nothing else moves. One timer is armed, for that time, and
  // every worker that the test does not hold inside a duty is parked on it.
  // A worker reads the time before it arms its wait, so an advance in
  // between would put the due time out of its reach; and a stand-in timer
  // that a worker coming out of a duty is about to replace is not yet the
  // loop's wait either.
  ::testing::AssertionResult WaitsFor(Duration due, long held = 0) {
    // Each worker holds the loop.
    return fake.WaitsOnlyFor(start + due, [this, held] { return loop.use_count() - 1 - held; });
  }

  test::WatchedClock fake;
  const TimePoint start = fake.Now();
  std::shared_ptr<dutyLoop> loop = std::make_shared<dutyLoop>(fake);
  CancelFunc stop;
  std::thread runner;
  std::atomic<bool> returned{false};
};

TEST_F(DutyLoopTest, FirstDelayThenEveryPeriod) {
  std::atomic<int> a{0}, b{0};
  loop->Add("a", 5s, 10s, [&] { ++a; });
  loop->Add("b", 0s, 10s, [&] { ++b; });  // not positive: at once
  Start();
  ASSERT_TRUE(Eventually([&] { return b == 1; }));
  EXPECT_EQ(a, 0);
  ASSERT_TRUE(WaitsFor(5s));
  fake.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return a == 1; }));
  ASSERT_TRUE(WaitsFor(10s));
  fake.Advance(5s);  // b's second
  ASSERT_TRUE(Eventually([&] { return b == 2; }));
  ASSERT_TRUE(WaitsFor(15s));  // a's second: periods count from the first due time
  fake.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return a == 2; }));
  EXPECT_EQ(b, 2);
  EXPECT_EQ(loop->size(), 2u);
}

TEST_F(DutyLoopTest, AnIdleLoopWaitsForItsNextDueTimeWithOneTimer) {
  // However many duties, the loop's thread waits for the earliest due time
  // itself: one armed timer, and each due time wakes that one thread.
  std::atomic<int> runs{0};
  for (int i = 0; i < 20; ++i) {
    loop->Add("d" + std::to_string(i), std::chrono::seconds(i + 1), 20s, [&] { ++runs; });
  }
  Start();
  for (int i = 1; i <= 40; ++i) {
    ASSERT_TRUE(WaitsFor(std::chrono::seconds(i)));
    fake.AdvanceToNext();
    ASSERT_TRUE(Eventually([&] { return runs == i; })) << "due time " << i;
  }
  // A duty due before the time the loop waits for is not missed: the loop
  // waits for it instead.
  ASSERT_TRUE(WaitsFor(41s));
  loop->Add("soon", 500ms, 1h, [&] { runs += 100; });
  ASSERT_TRUE(WaitsFor(40500ms));
  fake.Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return runs == 140; }));
}

TEST_F(DutyLoopTest, ASteadyLoopRunsItsDutiesOnOneThreadAndKeepsNoneWithoutDuties) {
  std::atomic<int> runs{0};
  ThreadTally threads;
  loop->Add("d", 1s, 10s, [&] {
    threads.Note();
    ++runs;
  });
  Start();
  for (int i = 1; i <= 40; ++i) {
    // The one worker waits for the due time (inside the duty nothing is
    // armed, no other duty being due).
    ASSERT_TRUE(WaitsFor(1s + (i - 1) * 10s));
    fake.AdvanceToNext();
    ASSERT_TRUE(Eventually([&] { return runs == i; })) << "due time " << i;
  }
  EXPECT_EQ(threads.threads(), 1) << "a thread for every run";
  // Without duties no worker stays (a worker holds the loop).
  ASSERT_TRUE(WaitsFor(401s));
  loop->Remove("d");
  fake.Advance(10s);
  EXPECT_TRUE(Eventually([&] { return loop.use_count() == 1; }));
  EXPECT_EQ(fake.PendingTimers(), 0u);
}

TEST_F(DutyLoopTest, TheStayingWorkerStartsWithTheFirstDutyNotAtItsDueTime) {
  // A process that counts its threads must see the same set before and
  // after the first due time: the worker is there as soon as there is a
  // duty, and waits for that due time itself.
  loop->Add("d", 1h, 1h, [] {});
  Start();
  ASSERT_TRUE(Eventually([&] { return loop.use_count() == 2; })) << "no worker before the first due time";
  ASSERT_TRUE(WaitsFor(1h));
  // Without duties it goes; a duty added later brings it back at once.
  loop->Remove("d");
  fake.Advance(1h);
  ASSERT_TRUE(Eventually([&] { return loop.use_count() == 1; }));
  loop->Add("e", 2h, 1h, [] {});
  ASSERT_TRUE(Eventually([&] { return loop.use_count() == 2; })) << "no worker for a duty added later";
  ASSERT_TRUE(WaitsFor(3h));
}

TEST_F(DutyLoopTest, ASlowDutyHoldsUpNeitherOthersNorItsOwnNextRun) {
  Gate gate;
  std::atomic<int> slow{0}, fast{0};
  ThreadTally fastThreads;
  loop->Add("slow", 1s, 10s, [&] {
    if (++slow == 1) gate.Wait();
  });
  loop->Add("fast", 2s, 10s, [&] {
    fastThreads.Note();
    ++fast;
  });
  Start();
  ASSERT_TRUE(WaitsFor(1s));
  fake.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return slow == 1; }));
  // slow still runs: fast still runs when due, every time.
  ASSERT_TRUE(WaitsFor(2s, 1));
  fake.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return fast == 1; }));
  ASSERT_TRUE(WaitsFor(12s, 1));
  fake.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return fast == 2; }));
  ASSERT_TRUE(WaitsFor(22s, 1));
  fake.Advance(10s);  // slow fell due three times while running
  ASSERT_TRUE(Eventually([&] { return fast == 3; }));
  ASSERT_TRUE(WaitsFor(32s, 1));
  fake.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return fast == 4; }));
  EXPECT_EQ(slow, 1);
  // One second thread keeps the schedule while the first is held, rather
  // than one thread for every run.
  EXPECT_EQ(fastThreads.threads(), 1);
  gate.Open();
  // Once more at once, like a ticker's one buffered tick; the rest dropped.
  ASSERT_TRUE(Eventually([&] { return slow == 2; }));
  ASSERT_TRUE(WaitsFor(41s));  // the next due time of slow (1 s + 4 periods)
  fake.Advance(9s);
  ASSERT_TRUE(Eventually([&] { return slow == 3; }));
  EXPECT_EQ(fast, 4);
}

// The heartbeat supervisor's case: a change signal served by Run must not
// wait for a duty that hangs (a request the server holds for its whole
// limit), also when that duty outlasts its period, and a duty the case adds
// meanwhile runs when due.
TEST_F(DutyLoopTest, AHangingDutyHoldsUpNeitherTheCasesNorDutiesTheyAdd) {
  Gate gate;
  std::atomic<int> hung{0}, added{0}, served{0};
  wakeupQueue change(1);
  // However the test ends, the loop ends before what its case and duties
  // use goes away.
  struct EndFirst {
    std::function<void()> end;
    ~EndFirst() { end(); }
  } endFirst{[&] {
    gate.Open();
    TearDown();
  }};
  loop->Add("hang", 0s, 10s, [&] {
    if (++hung == 1) gate.Wait();
  });
  auto [c, cancel] = WithCancel(Background());
  stop = cancel;
  std::vector<SelectCase> extra;
  extra.push_back(RecvCase(change, [&] {
    // Like a reconcile: each change brings a duty of its own.
    const int n = ++served;
    loop->Add("added-" + std::to_string(n), 0s, 10s, [&] { ++added; });
  }));
  runner = std::thread([this, c = c, extra = std::move(extra)]() mutable {
    loop->Run(c, std::move(extra));
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return hung == 1; }));
  change.try_send({});
  ASSERT_TRUE(Eventually([&] { return served == 1; })) << "a change waited for the hanging duty";
  ASSERT_TRUE(Eventually([&] { return added == 1; }));
  ASSERT_TRUE(WaitsFor(10s, 1));
  fake.Advance(10s);  // hang outlasts its period twice; added-1 runs each time
  ASSERT_TRUE(Eventually([&] { return added == 2; }));
  ASSERT_TRUE(WaitsFor(20s, 1));
  fake.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return added == 3; }));
  change.try_send({});
  ASSERT_TRUE(Eventually([&] { return served == 2; })) << "a change waited for a duty past its period";
  ASSERT_TRUE(Eventually([&] { return added == 4; }));
  EXPECT_EQ(hung, 1);
  gate.Open();
  // The periods that passed while it hung give it one more run at once.
  ASSERT_TRUE(Eventually([&] { return hung == 2; }));
}

TEST_F(DutyLoopTest, RemovedDutiesNeverRunAgainAndReAddingStartsAfresh) {
  std::atomic<int> a{0};
  loop->Add("a", 1s, 10s, [&] { ++a; });
  Start();
  ASSERT_TRUE(WaitsFor(1s));
  fake.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return a == 1; }));
  ASSERT_TRUE(WaitsFor(11s));
  loop->Remove("a");
  loop->Remove("unknown");
  EXPECT_EQ(loop->size(), 0u);
  fake.Advance(30s);
  // Without duties the loop waits for nothing but its cases.
  ASSERT_TRUE(Eventually([&] { return fake.PendingTimers() == 0; }));
  loop->Add("a", 0s, 10s, [&] { a += 100; });
  ASSERT_TRUE(Eventually([&] { return a == 101; }));
  ASSERT_TRUE(WaitsFor(41s));
  fake.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return a == 201; }));
}

TEST_F(DutyLoopTest, RunServesExtraCasesAndOnItsWayOutStopsTimersAndWaitsForRunningDuties) {
  wakeupQueue poke(1);
  std::atomic<int> poked{0};
  Gate gateA, gateB;
  std::atomic<bool> insideA{false}, insideB{false}, finishedB{false}, returnedBeforeB{false};
  loop->Add("a", 1s, 10s, [&] {
    insideA = true;
    gateA.Wait();
  });
  loop->Add("b", 2s, 10s, [&] {
    insideB = true;
    gateB.Wait();
    returnedBeforeB = returned.load();
    finishedB = true;
  });
  loop->Add("idle", 1h, 1h, [] {});
  auto [c, cancel] = WithCancel(Background());
  stop = cancel;
  std::vector<SelectCase> extra;
  extra.push_back(RecvCase(poke, [&] { ++poked; }));
  runner = std::thread([this, c = c, extra = std::move(extra)]() mutable {
    loop->Run(c, std::move(extra));
    returned = true;
  });
  poke.try_send({});
  ASSERT_TRUE(Eventually([&] { return poked == 1; }));
  ASSERT_TRUE(WaitsFor(1s));
  fake.Advance(1s);  // a on a runner
  ASSERT_TRUE(Eventually([&] { return insideA.load(); }));
  ASSERT_TRUE(WaitsFor(2s, 1));
  fake.Advance(1s);  // b on another
  ASSERT_TRUE(Eventually([&] { return insideB.load(); }));
  stop();
  gateA.Open();
  // The loop's thread sees the end and stops every timer.
  ASSERT_TRUE(Eventually([&] { return fake.PendingTimers() == 0; }));
  gateB.Open();
  runner.join();
  EXPECT_TRUE(finishedB);
  EXPECT_FALSE(returnedBeforeB) << "Run returned while a runner still ran its duty";
  loop->Add("late", 0s, 1s, [] {});  // a stopped loop takes nothing
  EXPECT_EQ(loop->size(), 0u);
  EXPECT_EQ(fake.PendingTimers(), 0u);
}

}  // namespace
}  // namespace kelm::daemon
