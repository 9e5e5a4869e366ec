/*
 * Tests channels, Select and the timer cases with real threads, with most outcomes built to hold
 * however those threads interleave. The usual pattern starts a thread that blocks in send, recv or
 * Select, triggers one event from the test thread, then joins before reading what the thread
 * wrote. The joins matter, because most results are plain variables. Where a test needs another
 * thread to reach some state first, it polls through Eventually rather than sleeping for a guessed
 * time.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace kelm {
namespace chan_test {
namespace {

using namespace std::chrono_literals;

// Spins (yielding) until pred holds; false after a generous real-time bound,
// so a broken implementation fails instead of hanging the run.
template <class P>
bool Eventually(P pred) {
  // The steady clock keeps the bound independent of changes to the system time. The predicate runs
  // at least once and is not called again after it returns true, so it may have side effects: one
  // caller below sends a value from inside it.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Single-threaded, so each blocking call here must find its answer at once; with Background()
// nothing could cancel a wait.
TEST(Chan, BufferedOrderCapacityAndClose) {
  Chan<std::string> ch(2);
  EXPECT_EQ(ch.capacity(), 2u);
  EXPECT_TRUE(ch.try_send("a"));
  EXPECT_TRUE(ch.send(Background(), "b").has_value());
  EXPECT_FALSE(ch.try_send("c"));  // full
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.try_recv(), "a");
  // Taking "a" freed one of the two slots, so the queue is now "b", "c".
  EXPECT_TRUE(ch.try_send("c"));

  ch.close();
  ch.close();  // idempotent
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.try_send("d"));
  auto sent = ch.send(Background(), "d");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), ErrChanClosed());

  // Values accepted before close are still delivered, in order, then nullopt.
  EXPECT_EQ(ch.recv(Background()), "b");
  EXPECT_EQ(ch.try_recv(), "c");
  EXPECT_EQ(ch.recv(Background()), std::nullopt);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

// Parks a sender in its own thread and ends the wait in each of three ways, for both kinds of
// channel. The checks cover what send returns and what is left in the queue.
TEST(Chan, BlockedSendOutcomes) {
  struct Case {
    std::string name;
    std::size_t capacity;
    // What unblocks the sender: 0 = a receive, 1 = cancel, 2 = close.
    int unblock;
  };
  const std::vector<Case> cases = {
      {"buffered, received", 1, 0}, {"buffered, cancelled", 1, 1}, {"buffered, closed", 1, 2},
      {"unbuffered, received", 0, 0}, {"unbuffered, cancelled", 0, 1}, {"unbuffered, closed", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(c.capacity);
    if (c.capacity > 0) {
      ASSERT_TRUE(ch.try_send(1));  // fill it
    }
    auto [ctx, cancel] = WithCancel(Background());
    Status result;
    std::atomic<bool> returned{false};
    // The thread holds its own copy of the context; cancelling through the original pair still
    // reaches it.
    std::thread sender([&, ctx = ctx] {
      result = ch.send(ctx, 2);
      returned = true;
    });
    // Unbuffered: wait until the offer is queued. Buffered: the slot is
    // full either way, so the sender blocks whenever it gets there.
    ASSERT_TRUE(Eventually([&] { return ch.size() == 1u; }));
    switch (c.unblock) {
      case 0: {
        std::vector<int> got;
        // The buffered channel needs two receives: the first takes the filler 1 and frees the
        // slot, the second gets 2. An unbuffered channel holds just the offer, and a second
        // receive there would block forever.
        while (got.size() < (c.capacity > 0 ? 2u : 1u)) {
          auto v = ch.recv(Background());
          ASSERT_TRUE(v.has_value());
          got.push_back(*v);
        }
        sender.join();
        EXPECT_TRUE(result.has_value());
        EXPECT_EQ(got.back(), 2);
        break;
      }
      case 1:
        // In the buffered case this may land before the sender has entered send. The channel stays
        // full, so the result is the same either way.
        cancel();
        sender.join();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ErrCanceled());
        // The cancelled value was not delivered.
        if (c.capacity > 0) {
          EXPECT_EQ(ch.try_recv(), 1);
        }
        // Unbuffered, the cancelled sender erased its own offer before returning; buffered, the 2
        // never got into the queue.
        EXPECT_EQ(ch.try_recv(), std::nullopt);
        break;
      case 2:
        ch.close();
        sender.join();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ErrChanClosed());
        // close() keeps the filler, which was already accepted, but removes an unbuffered offer
        // whose sender is still blocked.
        if (c.capacity > 0) {
          EXPECT_EQ(ch.try_recv(), 1);
        }
        EXPECT_EQ(ch.recv(Background()), std::nullopt);
        break;
    }
    EXPECT_TRUE(returned);
  }
}

TEST(Chan, UnbufferedSendWaitsForTheReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.try_send(1));  // nobody is receiving
  EXPECT_EQ(ch.size(), 0u);

  // A send on a done context with no receiver fails and leaves nothing behind.
  auto [done, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(ch.send(done, 1).error(), ErrCanceled());
  EXPECT_EQ(ch.try_recv(), std::nullopt);

  // try_send succeeds once a receiver is blocked, and hands over the value.
  std::optional<int> got;
  std::thread receiver([&] { got = ch.recv(Background()); });
  // try_send needs more registered receivers than queued values. Before the receiver parks that is
  // 0 against 0 and it fails; afterwards it is 1 against 0 and it succeeds. Eventually stops at
  // the first success, so one 7 is sent.
  ASSERT_TRUE(Eventually([&] { return ch.try_send(7); }));
  receiver.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Chan, RecvUnblocksOnCancelAndClose) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancel");
    Chan<int> ch(4);
    auto [ctx, cancel] = WithCancel(Background());
    // Starts with a value so that the nullopt below must have come from recv.
    std::optional<int> got = 99;
    std::thread r([&, ctx = ctx] { got = ch.recv(ctx); });
    if (close) {
      ch.close();
    } else {
      cancel();
    }
    r.join();
    EXPECT_EQ(got, std::nullopt);
    // recv gives nullopt for both causes; the context is what tells them apart.
    EXPECT_EQ(ctx.Done(), !close);
  }
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  for (std::size_t cap : {0u, 1u, 16u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kPerProducer = 500, kConsumers = 3;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> producers, consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        // Background() is not cancelled, so the loop ends when the channel is closed and drained.
        while (auto v = ch.recv(Background())) {
          sum += *v;
          ++count;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) {
          // Gives every value a distinct number: producer 0 sends 1 to 500, producer 3 sends 1501
          // to 2000.
          ASSERT_TRUE(ch.send(Background(), p * kPerProducer + i).has_value());
        }
      });
    }
    // Producers must finish before close(), which would make their remaining sends fail. The
    // consumers are joined after it, since the close is what ends their loops.
    for (auto& t : producers) t.join();
    ch.close();
    for (auto& t : consumers) t.join();
    const long n = kProducers * kPerProducer;
    EXPECT_EQ(count.load(), n);
    // For 2000 values the sum is 2000 * 2001 / 2 = 2001000. Together with the count this exposes
    // lost or repeated values.
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  }
}

TEST(Select, PicksTheReadyCase) {
  Chan<int> a(1), b(1);
  Chan<int> closed(0);
  closed.close();
  Chan<int>* none = nullptr;
  auto [done, cancel] = WithCancel(Background());
  cancel();

  std::vector<std::string> log;
  auto cases = [&](const Context& ctx) -> Result<std::size_t> {
    return Select(ctx, {
        RecvCase(a, [&](std::optional<int> v) { log.push_back("a" + std::to_string(*v)); }),
        RecvCase(none, [&] { log.push_back("none"); }),
        RecvCase(b, [&](std::optional<int> v) { log.push_back("b" + std::to_string(*v)); }),
    });
  };

  ASSERT_TRUE(b.try_send(5));
  // The null case is never ready but keeps its position, so b has index 2.
  EXPECT_EQ(cases(Background()), 2u);
  // A ready case wins over a done context.
  ASSERT_TRUE(a.try_send(1));
  EXPECT_EQ(cases(done), 0u);
  // Nothing ready and the context done: its error.
  auto r = cases(done);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrCanceled());
  EXPECT_EQ(log, (std::vector<std::string>{"b5", "a1"}));

  // A closed channel is always ready, with nullopt.
  bool saw_close = false;
  EXPECT_EQ(Select(Background(), {RecvCase(a), RecvCase(closed, [&](std::optional<int> v) {
                                    saw_close = !v.has_value();
                                  })}),
            1u);
  EXPECT_TRUE(saw_close);

  EXPECT_EQ(TrySelect({RecvCase(a), RecvCase(none)}), std::nullopt);
  ASSERT_TRUE(a.try_send(3));
  EXPECT_EQ(TrySelect({RecvCase(none), RecvCase(a)}), 1u);
  EXPECT_EQ(a.size(), 0u);  // taken by the select
}

// The trigger may land before the select looks, or after it has parked; both paths must give the
// same result.
TEST(Select, WakesOnSendCloseCancelAndOtherContext) {
  enum Trigger { kSendA, kSendB, kClose, kCancel, kOther };
  for (Trigger trig : {kSendA, kSendB, kClose, kCancel, kOther}) {
    SCOPED_TRACE(static_cast<int>(trig));
    Chan<int> a(0), b(3);
    auto [ctx, cancel] = WithCancel(Background());
    auto [other, cancel_other] = WithCancel(Background());
    Result<std::size_t> r = Fail(Error::New("not run"));
    std::optional<int> value;
    std::thread waiter([&, ctx = ctx, other = other] {
      r = Select(ctx, {RecvCase(a, [&](std::optional<int> v) { value = v; }),
                       RecvCase(b, [&](std::optional<int> v) { value = v; }), DoneCase(other)});
    });
    switch (trig) {
      case kSendA:
        ASSERT_TRUE(a.send(Background(), 11).has_value());  // waits for the select to take it
        break;
      case kSendB:
        ASSERT_TRUE(b.try_send(22));
        break;
      case kClose:
        b.close();
        break;
      case kCancel:
        cancel();
        break;
      case kOther:
        cancel_other();
        break;
    }
    waiter.join();
    switch (trig) {
      case kSendA:
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(value, 11);
        break;
      case kSendB:
        EXPECT_EQ(r, 1u);
        EXPECT_EQ(value, 22);
        break;
      case kClose:
        EXPECT_EQ(r, 1u);
        EXPECT_EQ(value, std::nullopt);
        break;
      case kCancel:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), ErrCanceled());
        break;
      case kOther:
        // Cancelling the second context makes its case fire by index, while cancelling ctx makes
        // the whole select fail.
        EXPECT_EQ(r, 2u);
        break;
    }
  }
}

TEST(Select, InterleavedStreamsArriveCompleteAndInOrder) {
  // Lost wakeups would show up as a hang (caught by the spin bound) or a gap.
  Chan<int> a(0), b(2);
  constexpr int kN = 2000;
  std::thread pa([&] {
    for (int i = 0; i < kN; ++i) ASSERT_TRUE(a.send(Background(), i).has_value());
  });
  std::thread pb([&] {
    for (int i = 0; i < kN; ++i) ASSERT_TRUE(b.send(Background(), i).has_value());
  });
  int next_a = 0, next_b = 0;
  bool in_order = true;
  // Each pass takes one value. A stream that has finished is simply never ready again, so the
  // other one still completes.
  while (next_a < kN || next_b < kN) {
    auto r = Select(Background(), {
        RecvCase(a, [&](std::optional<int> v) { in_order &= (v == next_a++); }),
        RecvCase(b, [&](std::optional<int> v) { in_order &= (v == next_b++); }),
    });
    ASSERT_TRUE(r.has_value());
  }
  pa.join();
  pb.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(a.size() + b.size(), 0u);
}

TEST(Select, NoReadyCaseStarves) {
  Chan<int> a(1), b(1);
  int hits[2] = {0, 0};
  for (int i = 0; i < 400; ++i) {
    // Results are ignored on purpose: the channel not taken last round is still full and refuses.
    // Both are therefore ready at every Select.
    a.try_send(1);
    b.try_send(1);
    auto r = Select(Background(), {RecvCase(a), RecvCase(b)});
    ASSERT_TRUE(r.has_value());
    ++hits[*r];
  }
  // With both ready, the start index decides the winner. A fixed start would give 400 to 0; 50
  // leaves wide room for an uneven pseudo-random split.
  EXPECT_GT(hits[0], 50);
  EXPECT_GT(hits[1], 50);
}

TEST(Select, CallbackMayUseTheSameChannel) {
  // The callback runs after the select has deregistered, so blocking on the
  // same channel inside it is fine.
  Chan<int> ch(2);
  ASSERT_TRUE(ch.try_send(1));
  ASSERT_TRUE(ch.try_send(2));
  std::optional<int> second;
  // The nested recv locks the channel again, so this also needs the callback to run with the
  // channel's lock released.
  ASSERT_TRUE(Select(Background(), {RecvCase(ch, [&](std::optional<int>) {
                                    second = ch.recv(Background());
                                  })})
                  .has_value());
  EXPECT_EQ(second, 2);
}

TEST(Select, TimerAndTickerCasesOnFakeClock) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  auto timer = clock.NewTimer(3500ms);
  auto ticker = clock.NewTicker(1s);
  Chan<int> work(1);
  std::vector<std::string> events;  // read by the test thread only after join
  std::atomic<std::size_t> handled{0};
  std::atomic<bool> finished{false};
  std::thread loop([&] {
    for (;;) {
      bool stop = false;
      auto r = Select(Background(), {
          RecvCase(work, [&](std::optional<int> v) { events.push_back("work" + std::to_string(*v)); }),
          TimerCase(*ticker, [&](TimePoint t) {
            events.push_back("tick+" + std::to_string((t - start) / 1s));
          }),
          TimerCase(*timer, [&](TimePoint t) {
            // Duration division truncates, so firing at 3500ms is logged as "timeout+3".
            events.push_back("timeout+" + std::to_string((t - start) / 1s));
            stop = true;
          }),
      });
      ASSERT_TRUE(r.has_value());
      // Counted after Select returns, when the callback has already logged its event; the test
      // thread relies on that order.
      ++handled;
      if (stop) break;
    }
    finished = true;
  });
  // Step one second at a time and wait for each event to be handled before
  // moving on, so the order is fixed.
  auto step = [&](std::size_t expect_events) {
    clock.Advance(1s);
    // Without this wait, a second tick could find the ticker's one-slot channel still full and be
    // dropped. Checking finished ends the wait early if the loop has stopped.
    ASSERT_TRUE(Eventually([&] { return finished || handled >= expect_events; }));
  };
  step(1);
  ASSERT_TRUE(work.try_send(9));
  ASSERT_TRUE(Eventually([&] { return handled >= 2; }));
  // The argument is the total handled so far, not seconds: work9 was the second event, so the tick
  // at 2s is the third.
  step(3);
  step(4);
  EXPECT_FALSE(finished);
  clock.Advance(500ms);
  loop.join();
  EXPECT_EQ(events, (std::vector<std::string>{"tick+1", "work9", "tick+2", "tick+3", "timeout+3"}));
  EXPECT_EQ(clock.PendingTimers(), 1u);  // only the ticker is still armed
}

}  // namespace
}  // namespace chan_test
}  // namespace kelm
