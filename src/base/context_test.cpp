/*
 * Exercises the context tree through its public functions: which nodes a cancel reaches, which
 * error and cause they report, how deadlines and values are inherited, and when OnDone callbacks
 * run. Deadline tests mostly drive a FakeClock by hand, so time moves only on Advance and exact
 * boundaries can be checked. The threaded tests order their steps with atomics and joins, and
 * cover Stop during a running callback, blocked waiters and children created during a cancel.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace kelm {
namespace context_test {
namespace {

using namespace std::chrono_literals;

// Cancelling one node of this tree must reach exactly its subtree:
//
//   root ── a ── a1 (value node) ── a1x
//        │    └─ a2 (cause)
//        └─ b
struct Tree {
  Context root;
  CancelFunc cancel_root;
  Context a;
  CancelCauseFunc cancel_a;
  Context a1;
  Context a1x;
  CancelFunc cancel_a1x;
  Context a2;
  CancelCauseFunc cancel_a2;
  Context b;
  CancelFunc cancel_b;

  Tree() {
    std::tie(root, cancel_root) = WithCancel(Background());
    std::tie(a, cancel_a) = WithCancelCause(root);
    // Shares a's state, so this node has no cancel function of its own and is done exactly when a
    // is.
    a1 = WithValue(a, "k", 1);
    // Linked under a's state, since a1 has none of its own; cancelling a must still reach it
    // through the value node.
    std::tie(a1x, cancel_a1x) = WithCancel(a1);
    std::tie(a2, cancel_a2) = WithCancelCause(a);
    std::tie(b, cancel_b) = WithCancel(root);
  }
  std::vector<std::pair<std::string, Context>> All() const {
    return {{"root", root}, {"a", a}, {"a1", a1}, {"a1x", a1x}, {"a2", a2}, {"b", b}};
  }
};

// Each case builds a fresh tree, checks that nothing is done, cancels one node and compares all
// six nodes with the expected set. Nodes outside the set must stay untouched, which shows that a
// cancel does not travel upwards or sideways.
TEST(Context, CancellationReachesExactlyTheSubtree) {
  static const Error kBoom = Error::New("boom");
  struct Case {
    std::string name;
    std::function<void(Tree&)> cancel;
    std::vector<std::string> done;
    Error cause;  // for every done node
  };
  const std::vector<Case> cases = {
      {"root", [](Tree& t) { t.cancel_root(); }, {"root", "a", "a1", "a1x", "a2", "b"}, ErrCanceled()},
      {"a with cause", [](Tree& t) { t.cancel_a(kBoom); }, {"a", "a1", "a1x", "a2"}, kBoom},
      {"a nil cause", [](Tree& t) { t.cancel_a(Error()); }, {"a", "a1", "a1x", "a2"}, ErrCanceled()},
      {"leaf a1x", [](Tree& t) { t.cancel_a1x(); }, {"a1x"}, ErrCanceled()},
      {"leaf a2", [](Tree& t) { t.cancel_a2(kBoom); }, {"a2"}, kBoom},
      {"sibling b", [](Tree& t) { t.cancel_b(); }, {"b"}, ErrCanceled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    for (auto& [name, ctx] : t.All()) {
      EXPECT_FALSE(ctx.Done()) << name;
      EXPECT_FALSE(ctx.Err()) << name;
      EXPECT_FALSE(Cause(ctx)) << name;
    }
    c.cancel(t);
    for (auto& [name, ctx] : t.All()) {
      bool want = std::find(c.done.begin(), c.done.end(), name) != c.done.end();
      EXPECT_EQ(ctx.Done(), want) << name;
      if (want) {
        EXPECT_EQ(ctx.Err(), ErrCanceled()) << name;
        EXPECT_EQ(Cause(ctx), c.cause) << name;
      } else {
        EXPECT_FALSE(Cause(ctx)) << name;
      }
    }
  }
}

TEST(Context, FirstCancelWins) {
  static const Error kFirst = Error::New("first");
  static const Error kSecond = Error::New("second");
  auto [parent, cancel_parent] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancelCause(parent);
  // Marks the child done and takes it out of the parent's children, so the parent's later cancel
  // has nothing to overwrite.
  cancel_child(kFirst);
  cancel_parent(kSecond);  // must not overwrite the child's cause
  // Returns at the done check, leaving kFirst in place.
  cancel_child(kSecond);
  EXPECT_EQ(Cause(child), kFirst);
  EXPECT_EQ(Cause(parent), kSecond);
}

// Linking to a done parent cancels the new state before the constructor returns, and copies both
// error and cause.
TEST(Context, ChildOfDoneParentIsDoneAtOnce) {
  static const Error kWhy = Error::New("shutting down");
  auto [parent, cancel] = WithCancelCause(Background());
  cancel(kWhy);
  auto [child, cancel_child] = WithCancel(parent);
  // The parent has no deadline, so this takes the timer path; the state is already done by then
  // and the one-hour timer is stopped at once.
  auto [timed, cancel_timed] = WithTimeout(parent, 1h);
  for (const Context& c : {child, timed, WithValue(parent, "x", 1)}) {
    EXPECT_TRUE(c.Done());
    EXPECT_EQ(c.Err(), ErrCanceled());
    EXPECT_EQ(Cause(c), kWhy);
  }
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  FakeClock clock;
  // The value sits above the timed node, so the lookup from detached has to pass through the very
  // node whose cancellation it ignores.
  auto [parent, cancel] = WithTimeout(WithValue(Background(), "user", std::string("ana")), 1s, clock);
  Context detached = WithoutCancel(parent);
  auto [own, cancel_own] = WithCancel(detached);

  ASSERT_NE(detached.ValueAs<std::string>("user"), nullptr);
  EXPECT_EQ(*detached.ValueAs<std::string>("user"), "ana");
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_TRUE(parent.Deadline().has_value());

  // Two seconds pass the one-second timeout, so the parent is done by deadline and the cancel that
  // follows changes nothing.
  clock.Advance(2s);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(own.Done());
  EXPECT_FALSE(Cause(detached));
  // A registration on a context that never ends never runs.
  bool ran = false;
  DoneRegistration reg = detached.OnDone([&] { ran = true; });
  // The registration is empty, so there is nothing to stop and the result is false.
  EXPECT_FALSE(reg.Stop());
  EXPECT_FALSE(ran);
  // Its own children still cancel normally.
  cancel_own();
  EXPECT_TRUE(own.Done());
}

TEST(Context, Values) {
  Context c = WithValue(Background(), "a", 1);
  c = WithValue(c, "b", std::string("two"));
  auto [cc, cancel] = WithCancel(c);
  // Hides the outer value 1 for lookups from shadow only; cc starts its walk further up and still
  // finds 1.
  Context shadow = WithValue(cc, "a", 10);

  ASSERT_NE(shadow.ValueAs<int>("a"), nullptr);
  EXPECT_EQ(*shadow.ValueAs<int>("a"), 10);
  EXPECT_EQ(*cc.ValueAs<int>("a"), 1);  // the parent does not see the child's value
  EXPECT_EQ(*shadow.ValueAs<std::string>("b"), "two");
  // The key is found but holds an int, so the cast yields nullptr instead of throwing.
  EXPECT_EQ(shadow.ValueAs<std::string>("a"), nullptr);  // wrong type
  EXPECT_EQ(shadow.Value("missing"), nullptr);
  EXPECT_EQ(Background().Value("a"), nullptr);
  // A value node shares the cancellation of its parent.
  cancel();
  EXPECT_TRUE(shadow.Done());
}

TEST(Context, DeadlineFiresWhenFakeClockAdvances) {
  static const Error kSlow = Error::New("probe too slow");
  FakeClock clock;
  const TimePoint start = clock.Now();
  auto [plain, c1] = WithTimeout(Background(), 5s, clock);
  auto [caused, c2] = WithTimeoutCause(Background(), 5s, kSlow, clock);
  auto [child, c3] = WithCancel(plain);
  ASSERT_EQ(plain.Deadline(), start + 5s);
  EXPECT_EQ(child.Deadline(), start + 5s);
  // Only plain and caused own a timer. The child relies on plain's, which is why three contexts
  // give two pending timers.
  EXPECT_EQ(clock.PendingTimers(), 2u);

  // One nanosecond short of the deadline nothing may fire; the next step lands on it exactly and
  // must.
  clock.Advance(5s - 1ns);
  EXPECT_FALSE(plain.Done());
  EXPECT_FALSE(caused.Done());
  clock.Advance(1ns);
  EXPECT_EQ(plain.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(Cause(plain), ErrDeadlineExceeded());
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(caused.Err(), ErrDeadlineExceeded());
  // Err names the deadline for both contexts, while the supplied cause appears only here.
  EXPECT_EQ(Cause(caused), kSlow);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, HugeTimeoutsSaturateInsteadOfWrapping) {
  // A limit read from a user ("2562047h", 9223372036 s) added to now used to
  // overflow into a deadline in the past, so the context expired at once.
  EXPECT_EQ(SaturatingAdd(Duration::max() - 1s, 5s), Duration::max());
  // The lower bound is clamped as well: one second above the minimum, minus five, stays at the
  // minimum.
  EXPECT_EQ(SaturatingAdd(Duration::min() + 1s, -5s), Duration::min());
  EXPECT_EQ(SaturatingAdd(2s, 3s), 5s);
  EXPECT_EQ(SaturatingAddTime(std::chrono::steady_clock::time_point::max() - 1s, 2h),
            std::chrono::steady_clock::time_point::max());

  FakeClock clock;
  // The second value, 9223372036 s, lies less than one second below the largest 64-bit nanosecond
  // count, so adding it to a clock reading of a second or more overflows unless clamped.
  for (Duration huge : {Duration(std::chrono::hours(2562047)), Duration(std::chrono::seconds(9223372036)),
                        Duration::max()}) {
    auto [ctx, cancel] = WithTimeout(Background(), huge, clock);
    ASSERT_TRUE(ctx.Deadline().has_value());
    EXPECT_GT(*ctx.Deadline(), clock.Now());
    // A wrapped deadline would lie in the past and have expired by now.
    clock.Advance(24h);
    EXPECT_FALSE(ctx.Done());
    cancel();
  }
}

TEST(Context, DeadlineChoice) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  auto [outer, c1] = WithTimeout(Background(), 10s, clock);
  // 10s is not later than 20s, so this becomes a plain cancellable child that inherits the 10s
  // deadline.
  auto [later, c2] = WithTimeout(outer, 20s, clock);    // parent's comes first
  auto [sooner, c3] = WithTimeout(outer, 3s, clock);    // own comes first
  // The time left is minus one second, so the context is cancelled during construction and no
  // timer is started.
  auto [past, c4] = WithDeadline(Background(), start - 1s, clock);
  EXPECT_EQ(later.Deadline(), start + 10s);
  EXPECT_EQ(sooner.Deadline(), start + 3s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded());

  clock.Advance(3s);
  EXPECT_TRUE(sooner.Done());
  EXPECT_FALSE(outer.Done());
  // Three plus seven seconds reach the outer deadline, which takes later down with it.
  clock.Advance(7s);
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded());
}

TEST(Context, CancelOrDropStopsTheDeadlineTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 1h, clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // Passes the old deadline to show that the stopped timer has no late effect.
  clock.Advance(2h);
  EXPECT_EQ(ctx.Err(), ErrCanceled());  // the deadline does not overwrite it

  {
    // The context and its cancel function both own the state. When the scope ends both are gone,
    // and the state's destructor stops the timer.
    auto [dropped, cancel2] = WithTimeout(Background(), 1h, clock);
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, OnDone) {
  auto [ctx, cancel] = WithCancel(Background());
  int a = 0, b = 0, c = 0;
  DoneRegistration ra = ctx.OnDone([&] { ++a; });
  DoneRegistration rb = ctx.OnDone([&] { ++b; });
  {
    // Held only inside this scope; its destructor deregisters, so c stays 0 after the cancel.
    DoneRegistration rc = ctx.OnDone([&] { ++c; });
  }  // dropped: deregistered
  EXPECT_TRUE(rb.Stop());
  EXPECT_FALSE(rb.Stop());
  cancel();
  // A repeated cancel must not run the callbacks again, so a stays at 1.
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
  EXPECT_FALSE(ra.Stop());  // already ran

  int late = 0;
  // Runs on this thread inside OnDone and returns an empty registration, so the Stop below gives
  // false.
  DoneRegistration rl = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // already done: runs at once
  EXPECT_FALSE(rl.Stop());

  DoneRegistration moved;
  {
    auto [c2, cancel2] = WithCancel(Background());
    int n = 0;
    DoneRegistration r = c2.OnDone([&] { ++n; });
    // Leaves r empty, so its destructor cannot deregister the callback; the right to stop it now
    // belongs to moved.
    moved = std::move(r);
    EXPECT_TRUE(moved.Stop());
    cancel2();
    EXPECT_EQ(n, 0);
  }
}

// Stop must not return while the callback runs on another thread. The callback is held open by
// release, and records whether Stop came back before it had finished.
TEST(Context, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> started{false}, release{false}, finished{false}, stop_returned{false};
  bool saw_stop_early = false;
  DoneRegistration reg = ctx.OnDone([&] {
    started = true;
    while (!release) std::this_thread::yield();
    // Read just before the callback ends: a true value here would mean that Stop had not waited.
    saw_stop_early = stop_returned.load();
    finished = true;
  });
  std::thread canceller([&, cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  std::thread stopper([&] {
    EXPECT_FALSE(reg.Stop());
    stop_returned = true;
    EXPECT_TRUE(finished.load());
  });
  // The sleep only makes it likely that Stop is already blocked; the checks hold whichever way the
  // threads are scheduled.
  std::this_thread::sleep_for(20ms);  // let Stop reach its wait
  release = true;
  stopper.join();
  canceller.join();
  EXPECT_FALSE(saw_stop_early);
}

TEST(Context, CallbackMayStopItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Background());
  // Declared before the callback is registered because the lambda captures it by reference and
  // stops it from inside.
  DoneRegistration reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    ran = true;
    // The callback is already running, so it cannot be prevented and the result is false. Stop
    // drops the registration's pointers, yet Cancel still holds its own to the callback.
    EXPECT_FALSE(reg.Stop());  // must not deadlock on itself
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, WaitAndWaitFor) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());

  std::atomic<int> result{-1};
  std::thread t([&, c = ctx] { result = c.WaitFor(10s, clock) ? 1 : 0; });
  // Time must not move until the waiter's timer is in place, or the wait would be measured from
  // the later time.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(10s);
  t.join();
  EXPECT_EQ(result, 0);  // timed out

  std::thread w([&, c = ctx] {
    c.Wait();
    result = 2;
  });
  std::thread t2([&, c = ctx] { EXPECT_TRUE(c.WaitFor(10s, clock)); });
  ASSERT_TRUE(clock.BlockUntil(1));
  // Releases both threads: the untimed Wait, and the WaitFor whose ten seconds have not passed,
  // which therefore returns true.
  cancel();
  w.join();
  t2.join();
  EXPECT_EQ(result, 2);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, ConcurrentCancelAndBranching) {
  // Children created while the parent is being cancelled must all end up done.
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel] = WithCancel(Background());
    std::vector<Context> kids(64);
    std::vector<std::thread> ts;
    std::atomic<int> callbacks{0};
    // Keeps the registrations alive; dropping one before the cancel would deregister its callback
    // and lower the count.
    std::vector<DoneRegistration> regs(64);
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i, root = root] {
        // Thread i takes slots i, i+4, i+8 and so on, 16 each, so the four threads write to
        // separate elements and need no lock.
        for (int j = i; j < 64; j += 4) {
          auto [k, kc] = WithCancel(root);
          regs[j] = k.OnDone([&] { ++callbacks; });
          kids[j] = k;
        }
      });
    }
    // Races with the branching threads. A child made before the cancel is reached through the
    // tree, one made after is cancelled while linking, and both paths must run its callback once.
    ts.emplace_back([c = cancel] { c(); });
    for (auto& t : ts) t.join();
    for (auto& k : kids) EXPECT_TRUE(k.Done());
    EXPECT_EQ(callbacks.load(), 64);
  }
}

}  // namespace
}  // namespace context_test
}  // namespace kelm
