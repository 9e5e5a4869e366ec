/*
 * Runs the concurrency helpers on real threads and checks the values they return as well as the
 * counts they leave behind. Interleavings are mostly forced, not slept for: a task spins on an
 * atomic flag or on the helper's own caller count, so the state is known when an assertion runs.
 * Results land in plain variables captured by reference, which the test thread reads only after
 * joining the writer. Tests that hold tasks open must therefore set the release flag before they
 * join.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelm {
namespace sync_test {
namespace {

using namespace std::chrono_literals;

// Polls pred on the calling thread, so pred must read only state that is synchronised. A condition
// that never comes true costs ten seconds and yields false, which turns a hang into a failed
// expectation.
template <class P>
bool EventuallyTrue(P pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Once, RunsOnceAndLateCallersSeeTheEffect) {
  Once once;
  std::atomic<int> runs{0};
  int value = 0;  // written inside Do, read after it without other sync
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      once.Do([&] {
        ++runs;
        // Gives other threads a chance to arrive while the function is still running, so they take
        // the waiting path and not just the early return.
        std::this_thread::yield();
        value = 42;
      });
      // Reading the plain int is no data race: Do returns only after an acquire load of the done
      // flag or after holding the mutex the writer held.
      if (value != 42) ++wrong;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(once.Done());
}

TEST(Once, ThrowingCallDoesNotCount) {
  Once once;
  // The done flag is set after the function returns, so a throw skips it, and unwinding releases
  // the mutex. The next Do can then run.
  EXPECT_THROW(once.Do([] { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_FALSE(once.Done());
  int runs = 0;
  once.Do([&] { ++runs; });
  once.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(SingleFlight, ConcurrentCallersShareOneCall) {
  SingleFlight<std::string, int> sf;
  constexpr int kCallers = 8;
  std::atomic<int> calls{0};
  // Sized up front so each thread assigns its own element and nothing reallocates while they run.
  std::vector<SingleFlight<std::string, int>::Outcome> outs(kCallers);
  auto fn = [&] {
    ++calls;
    // Hold the flight open until every caller has joined it.
    EXPECT_TRUE(EventuallyTrue([&] { return sf.Callers("k") == kCallers; }));
    return 42;
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < kCallers; ++i) {
    ts.emplace_back([&, i] { outs[i] = sf.Do("k", fn); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& o : outs) {
    EXPECT_EQ(o.value, 42);
    // Holds for the runner too: it compares the caller count, 8 here, with 1 once fn has returned.
    EXPECT_TRUE(o.shared);
  }
  EXPECT_EQ(sf.InFlight(), 0u);

  // The result is not cached: the next call runs again, alone.
  auto again = sf.Do("k", [&] { return ++calls; });
  // The counter stood at 1, so a second run yields 2, where a cached result would have given 42.
  EXPECT_EQ(again.value, 2);
  EXPECT_FALSE(again.shared);
}

TEST(SingleFlight, DifferentKeysRunSideBySide) {
  SingleFlight<int, int> sf;
  std::atomic<int> running{0};
  // Builds one callable per value. The inner lambda copies v because the parameter is gone once
  // the outer call returns.
  auto fn = [&](int v) {
    return [&, v] {
      ++running;
      // Each waits for the other: serialising the keys would fail here.
      EXPECT_TRUE(EventuallyTrue([&] { return running.load() == 2; }));
      return v;
    };
  };
  int a = 0, b = 0;
  std::thread ta([&] { a = sf.Do(1, fn(10)).value; });
  std::thread tb([&] { b = sf.Do(2, fn(20)).value; });
  ta.join();
  tb.join();
  EXPECT_EQ(a, 10);
  EXPECT_EQ(b, 20);
}

TEST(SingleFlight, ErrorsAndExceptionsReachEveryCaller) {
  // The value type is itself a Result, so a returned error travels as an ordinary value. Only a
  // throw takes the stored-exception path, which the second half covers.
  SingleFlight<std::string, Result<int>> sf;
  static const Error kDown = Error::New("service down");
  // Seeded with successes, so a slot its thread failed to fill is caught by the has_value check
  // below.
  std::vector<Result<int>> got(3, 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&, i] {
      got[i] = sf.Do("k", [&]() -> Result<int> {
                   EXPECT_TRUE(EventuallyTrue([&] { return sf.Callers("k") == 3; }));
                   return Fail(kDown);
                 }).value;
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& r : got) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kDown);
  }

  SingleFlight<int, int> thrower;
  std::atomic<int> thrown{0};
  std::vector<std::thread> ts2;
  for (int i = 0; i < 3; ++i) {
    ts2.emplace_back([&] {
      try {
        // The runner stores the exception and rethrows it to itself, and each waiter rethrows the
        // same one, hence three catches from one throw.
        thrower.Do(1, [&]() -> int {
          EXPECT_TRUE(EventuallyTrue([&] { return thrower.Callers(1) == 3; }));
          throw std::runtime_error("bad");
        });
      } catch (const std::runtime_error&) {
        ++thrown;
      }
    });
  }
  for (auto& t : ts2) t.join();
  EXPECT_EQ(thrown.load(), 3);
  EXPECT_EQ(thrower.InFlight(), 0u);
}

TEST(SingleFlight, WaiterGivesUpOnItsContext) {
  SingleFlight<int, int> sf;
  std::atomic<bool> release{false};
  int leader_value = 0;
  std::thread leader([&] {
    leader_value = sf.Do(1, [&] {
                       while (!release) std::this_thread::yield();
                       return 5;
                     }).value;
  });
  // The leader must own the flight before anyone else calls; otherwise the follower could become
  // the runner and return -1.
  ASSERT_TRUE(EventuallyTrue([&] { return sf.Callers(1) == 1; }));

  auto [ctx, cancel] = WithCancel(Background());
  // Starts as an unrelated error, so ErrCanceled below can only have come from Do.
  Result<SingleFlight<int, int>::Outcome> waited = Fail(Error::New("not run"));
  std::thread follower([&, ctx = ctx] { waited = sf.Do(ctx, 1, [] { return -1; }); });
  ASSERT_TRUE(EventuallyTrue([&] { return sf.Callers(1) == 2; }));
  cancel();
  follower.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), ErrCanceled());

  // A context-aware caller that stays gets the shared value.
  Result<SingleFlight<int, int>::Outcome> stayed = Fail(Error::New("not run"));
  std::thread patient([&] { stayed = sf.Do(Background(), 1, [] { return -1; }); });
  // Three, although one waiter has left: giving up does not lower the caller count. It is the
  // leader, the follower that gave up and the patient one.
  ASSERT_TRUE(EventuallyTrue([&] { return sf.Callers(1) == 3; }));
  release = true;
  leader.join();
  patient.join();
  EXPECT_EQ(leader_value, 5);
  ASSERT_TRUE(stayed.has_value());
  EXPECT_EQ(stayed->value, 5);
  EXPECT_TRUE(stayed->shared);
}

TEST(SingleFlight, ForgetStartsANewFlight) {
  SingleFlight<int, int> sf;
  std::atomic<bool> release1{false}, release2{false};
  std::atomic<int> calls{0};
  auto held = [&](std::atomic<bool>& release, int v) {
    return [&, v] {
      ++calls;
      while (!release) std::this_thread::yield();
      return v;
    };
  };
  int v1 = 0, v2 = 0;
  std::thread first([&] { v1 = sf.Do(1, held(release1, 1)).value; });
  // The first flight must be registered before Forget, which would otherwise erase nothing and let
  // the second caller join the first flight.
  ASSERT_TRUE(EventuallyTrue([&] { return calls.load() == 1; }));
  sf.Forget(1);
  std::thread second([&] { v2 = sf.Do(1, held(release2, 2)).value; });
  ASSERT_TRUE(EventuallyTrue([&] { return calls.load() == 2; }));

  // The first flight ending must not drop the second one's entry.
  release1 = true;
  first.join();
  // A finishing flight erases the map entry only if it still points to its own call, so the second
  // flight's entry survives.
  EXPECT_EQ(sf.InFlight(), 1u);
  EXPECT_EQ(sf.Callers(1), 1u);
  release2 = true;
  second.join();
  EXPECT_EQ(v1, 1);
  EXPECT_EQ(v2, 2);
  EXPECT_EQ(sf.InFlight(), 0u);
}

TEST(WorkerGroup, BoundsConcurrency) {
  std::atomic<bool> release{false};
  WorkerGroup g(3);
  // Lets the tasks finish (and the group's destructor return) when an
  // assertion below ends the test early.
  struct Releaser {
    std::atomic<bool>& r;
    // Declared after the group, so it is destroyed first and the flag is set before the group's
    // destructor waits.
    ~Releaser() { r = true; }
  } releaser{release};
  std::atomic<int> ran{0};
  auto task = [&] {
    ++ran;
    while (!release) std::this_thread::yield();
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g.Go(Background(), task).has_value());
  EXPECT_EQ(g.Running(), 3u);
  EXPECT_FALSE(g.TryGo(task));  // full

  // A caller waiting for a slot gives up when its context ends; its task never runs.
  auto [ctx, cancel] = WithCancel(Background());
  Status queued;
  std::thread q([&, ctx = ctx] { queued = g.Go(ctx, task); });
  // Whether this comes before or after Go starts waiting makes no difference: all three slots stay
  // taken until release is set, so the context is the only way out.
  cancel();
  q.join();
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error(), ErrCanceled());

  // Another waits and gets the first slot that frees up.
  std::atomic<bool> fourth_started{false};
  std::thread q2([&] {
    EXPECT_TRUE(g.Go(Background(), [&] { fourth_started = true; }).has_value());
  });
  release = true;
  // Joined before Wait, so the fourth task has been started and is among those Wait covers.
  q2.join();
  EXPECT_TRUE(g.Wait().has_value());
  // The refused and the cancelled task would each have raised this; the fourth uses its own lambda
  // and does not count here.
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(fourth_started);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(WorkerGroup, NeverExceedsTheLimit) {
  for (std::size_t limit : {1u, 2u, 5u}) {
    SCOPED_TRACE(limit);
    WorkerGroup g(limit);
    std::atomic<int> active{0}, peak{0}, done{0};
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(g.Go(Background(), [&] {
                     int now = ++active;
                     int p = peak.load();
                     // Raises peak to now unless another task got higher first. A failed exchange
                     // reloads p: with now at 3 and peak moved from 2 to 4, the loop ends and 4
                     // stays.
                     while (now > p && !peak.compare_exchange_weak(p, now)) {
                     }
                     std::this_thread::yield();
                     --active;
                     ++done;
                   }).has_value());
    }
    EXPECT_TRUE(g.Wait().has_value());
    EXPECT_EQ(done.load(), 40);
    EXPECT_LE(peak.load(), static_cast<int>(limit));
    EXPECT_GE(peak.load(), 1);
  }
}

TEST(WorkerGroup, FirstErrorCancelsSiblings) {
  static const Error kBad = Error::New("disk full");
  auto [parent, cancel_parent] = WithCancel(Background());
  // No limit, so the sibling can block without keeping the failing task from starting.
  WorkerGroup g(parent, 0);
  std::atomic<bool> sibling_saw_cancel{false};
  ASSERT_TRUE(g.Go(Background(), [&]() -> Status {
                 // Nothing cancels the parent yet, so this returns only because the other task's
                 // error cancels the group's context.
                 g.Ctx().Wait();
                 sibling_saw_cancel = true;
                 return {};
               }).has_value());
  ASSERT_TRUE(g.Go(Background(), []() -> Status { return Fail(kBad); }).has_value());
  auto r = g.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kBad);
  EXPECT_TRUE(sibling_saw_cancel);
  // The context reports plain cancellation; the task's own error is found through Cause.
  EXPECT_EQ(g.Ctx().Err(), ErrCanceled());
  EXPECT_EQ(Cause(g.Ctx()), kBad);
  EXPECT_FALSE(parent.Done());  // never reaches the parent

  // Exceptions become errors.
  WorkerGroup g2;
  ASSERT_TRUE(g2.Go(Background(), []() -> Status { throw std::runtime_error("kaput"); }).has_value());
  auto r2 = g2.Wait();
  ASSERT_FALSE(r2.has_value());
  EXPECT_NE(r2.error().Message().find("kaput"), std::string::npos);

  // Parent cancellation reaches the group's context.
  WorkerGroup g3(parent, 2);
  cancel_parent();
  EXPECT_TRUE(g3.Ctx().Done());
}

// Refuses every thread, as a task limit does.
Result<std::thread> refuseThread(std::function<void()>) { return Fail(Errorf("start thread: Resource temporarily unavailable")); }

TEST(WorkerGroup, ATaskWhoseThreadCannotBeMadeLeavesNothingCounted) {
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(limit);
    WorkerGroup g(limit, refuseThread);
    // A plain bool is enough, since the refusing starter never creates a thread.
    bool ran = false;
    auto st = g.Go(Background(), [&] { ran = true; });
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find("start thread"), std::string::npos) << st.error().Message();
    EXPECT_FALSE(g.TryGo([&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(g.Running(), 0u);
    // The refusal is its caller's: the group itself has no error, and Wait
    // (like the destructor) returns at once.
    EXPECT_TRUE(g.Wait().has_value());
    EXPECT_FALSE(g.Ctx().Done());
  }
  // A bounded group keeps its slot for the next task that can start.
  int calls = 0;  // the group starts its threads on this thread
  WorkerGroup g(1, [&calls](std::function<void()> fn) -> Result<std::thread> {
    // Refuses the first start only. With a limit of 1, the second TryGo can succeed only if the
    // refused task gave its slot back.
    if (calls++ == 0) return refuseThread(std::move(fn));
    return StartThread(std::move(fn));
  });
  EXPECT_FALSE(g.TryGo([] {}));
  std::atomic<bool> ran{false};
  EXPECT_TRUE(g.TryGo([&] { ran = true; }));
  EXPECT_TRUE(g.Wait().has_value());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace sync_test
TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  wg.Wait();  // nothing in flight: returns at once
  constexpr int kWorkers = 4;
  // Counted before any worker exists, so Wait cannot see zero while some are yet to start.
  wg.Add(kWorkers);
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      // Comes before Done, so once Wait returns all four increments have happened.
      finished.fetch_add(1);
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), kWorkers);
  EXPECT_EQ(wg.Count(), 0u);
  for (auto& t : workers) t.join();
  wg.Done();  // unmatched: ignored, the count stays at zero
  EXPECT_EQ(wg.Count(), 0u);
}

TEST(WaitGroup, WaitGivesUpWithItsContext) {
  WaitGroup wg;
  wg.Add();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&] {
    // Makes it likely that Wait is already blocked when the cancel arrives. The outcome is the
    // same if it is not, because the wait condition also checks the context.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto st = wg.Wait(ctx);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  // Giving up leaves the count alone, so the outstanding Done is still owed.
  EXPECT_EQ(wg.Count(), 1u);
  wg.Done();
  EXPECT_TRUE(wg.Wait(ctx).has_value());  // zero wins even over an ended context
}

TEST(AtomicSharedPtr, PublishesWholeValues) {
  AtomicSharedPtr<const std::vector<int>> p;
  EXPECT_EQ(p.load(), nullptr);
  // Stored before the writer starts, so the reading loop never dereferences null.
  p.store(std::make_shared<const std::vector<int>>(std::vector<int>{-1, -1}));
  auto held = p.load();
  std::thread writer([&] {
    // Both elements carry the same number, so a reader that saw a half-published value would find
    // them unequal.
    for (int i = 0; i < 200; ++i) p.store(std::make_shared<const std::vector<int>>(std::vector<int>{i, i}));
  });
  for (int i = 0; i < 200; ++i) {
    // Holds its own reference, so the vector outlives a replacement made while it is being read.
    auto v = p.load();
    EXPECT_EQ(v->size(), 2u);
    EXPECT_EQ((*v)[0], (*v)[1]);
  }
  writer.join();
  EXPECT_EQ(*held, (std::vector<int>{-1, -1}));  // a loaded value never changes
  EXPECT_EQ(*p.load(), (std::vector<int>{199, 199}));
}

}  // namespace kelm
