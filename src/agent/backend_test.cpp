/*
 * Exercises the queue contract of a run and the free helpers that go with it. Each session case
 * scripts one or more FakeRun values, starts them through FakeBackend::Execute and reads both
 * queues with DrainSession under a ten-second context. The cases then check which messages
 * survived, that one Result came and that both queues were closed. The remaining tests call
 * trySend, runContext, the resume rules and the cost conversion directly, with a FakeClock where
 * time matters.
 */
#include "agent/backend.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "support/fake_backend.h"

namespace kelm::agent {
namespace backend_test {
namespace {

using namespace std::chrono_literals;
using test::DrainSession;
using test::FakeBackend;
using test::FakeRun;

// The cancel function goes into a static list instead of being called, so the context handed back
// is still live and ends by its own deadline.
Context deadline(Duration d = 10s) {
  static std::vector<CancelFunc> keep;
  auto [ctx, cancel] = WithTimeout(Background(), d);
  keep.push_back(cancel);
  return ctx;
}

// Each message carries its index as text, so a test can tell which ones were kept and in what
// order.
std::vector<Message> textMessages(int n) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) out.push_back(Message{.Type = MessageText, .Content = std::to_string(i)});
  return out;
}

TEST(SessionContractTest, FullQueueDropsLaterMessagesAndStillDeliversResult) {
  auto capture = std::make_shared<CaptureHandler>();
  FakeRun run;
  // The queue holds 256, so messages 0 to 255 stay and 256 to 299 are refused: 300 - 256 = 44
  // drops. The newest are lost, not the oldest.
  run.messages = textMessages(300);
  run.result = Result{.Status = ResultCompleted, .Output = "done"};
  FakeBackend backend({run}, Logger(capture));
  auto s = backend.Execute(Background(), "prompt", ExecOptions{});
  ASSERT_TRUE(s);
  backend.WaitDone();  // the run ends before anything is read

  auto got = DrainSession(*s, deadline());
  ASSERT_EQ(got.messages.size(), 256u);
  EXPECT_EQ(got.messages.front().Content, "0");
  EXPECT_EQ(got.messages.back().Content, "255");
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].Output, "done");
  EXPECT_TRUE(got.messages_closed);
  EXPECT_TRUE(got.result_closed);
  EXPECT_EQ(backend.LastDropped(), 44);

  // The loss is told in one record for the whole run with the total as a field, not in one record
  // per message.
  ASSERT_EQ(capture->Count("agent messages dropped: queue full"), 1u);
  auto rec = capture->Find("agent messages dropped: queue full");
  EXPECT_EQ(rec->level, LogLevel::kWarn);
  EXPECT_EQ(rec->Find("dropped")->Text(), "44");
}

TEST(SessionContractTest, NoDropsNoDropRecord) {
  auto capture = std::make_shared<CaptureHandler>();
  FakeRun run;
  // Exactly the capacity: the last message still fits, so neither the drop count nor the log may
  // show a loss.
  run.messages = textMessages(256);
  run.close_messages_before_result = true;
  FakeBackend backend({run}, Logger(capture));
  auto s = backend.Execute(Background(), "p", ExecOptions{});
  ASSERT_TRUE(s);
  backend.WaitDone();
  auto got = DrainSession(*s, deadline());
  EXPECT_EQ(got.messages.size(), 256u);
  EXPECT_EQ(got.results.size(), 1u);
  EXPECT_TRUE(got.messages_closed && got.result_closed);
  EXPECT_EQ(backend.LastDropped(), 0);
  EXPECT_EQ(capture->Count("agent messages dropped: queue full"), 0u);
}

// Both runs are held, so the context has to end them: the first row by cancel, with a zero timeout
// meaning no deadline, the second by its 30 ms timeout.
TEST(SessionContractTest, CancelledAndTimedOutRunsEndWithOneResult) {
  struct Case {
    std::string name;
    bool cancel;
    Duration timeout;
    std::string status;
    std::string error;
  } cases[] = {
      {"cancelled", true, 0s, ResultAborted, "context canceled"},
      {"timed out", false, 30ms, ResultTimeout, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    FakeRun run;
    run.hold = true;
    run.messages = textMessages(2);
    FakeBackend backend({run}, DiscardLogger());
    auto [ctx, cancel] = WithCancel(Background());
    auto s = backend.Execute(ctx, "p", ExecOptions{.Timeout = c.timeout});
    ASSERT_TRUE(s) << c.name;
    if (c.cancel) cancel();
    auto got = DrainSession(*s, deadline());
    // Ending a run early must not take back what it already streamed, so both messages are still
    // read.
    EXPECT_EQ(got.messages.size(), 2u) << c.name;
    ASSERT_EQ(got.results.size(), 1u) << c.name;
    EXPECT_EQ(got.results[0].Status, c.status) << c.name;
    EXPECT_EQ(got.results[0].Error, c.error) << c.name;
    EXPECT_TRUE(got.messages_closed && got.result_closed) << c.name;
    // Frees the context of the timed-out row; for the cancelled row it is a second call.
    cancel();
  }
}

// The scripted runs are used in order, so the first Execute fails and the second starts. A start
// failure comes back from Execute itself rather than as a Result, and the call is recorded all the
// same.
TEST(SessionContractTest, StartErrorAndRecordedCalls) {
  FakeRun fails;
  fails.start_error = Error::New("fork/exec /x: exec format error");
  FakeRun ok;
  ok.supplement = true;
  ok.hold = true;
  FakeBackend backend({fails, ok}, DiscardLogger());
  auto first = backend.Execute(Background(), "one", ExecOptions{.Model = "m1"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "fork/exec /x: exec format error");
  auto second = backend.Execute(Background(), "two", ExecOptions{.Cwd = "/w"});
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Supplement && second->SupplementReady);
  // An empty std::function converts to false, which is how a session shows that it lacks an
  // operation.
  EXPECT_FALSE(second->ToolActivity);
  // Supplement returns an Error, which tests false when there is none, so this line expects
  // success.
  EXPECT_FALSE(second->Supplement(Background(), "more guidance"));
  // The second run is held and would not finish by itself; it has to be released before the drain.
  backend.Release();
  auto got = DrainSession(*second, deadline());
  EXPECT_EQ(got.results.size(), 1u);
  auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].prompt, "one");
  EXPECT_EQ(calls[0].opts.Model, "m1");
  EXPECT_EQ(calls[1].opts.Cwd, "/w");
  EXPECT_EQ(backend.Supplements(), std::vector<std::string>{"more guidance"});
}

// The session needs no worker: its queues are complete on return, and the flags of the given
// Result pass through unchanged.
TEST(SessionContractTest, FailedSessionIsAlreadyFinished) {
  auto s = failedSession(Result{.Status = ResultFailed, .Error = "session file in use", .ResumeRejectedTransient = true});
  auto got = DrainSession(s, deadline());
  EXPECT_TRUE(got.messages.empty());
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_TRUE(got.results[0].ResumeRejectedTransient);
  EXPECT_TRUE(got.messages_closed && got.result_closed);
}

// With room for two, the third offer fails on a full queue and the fourth on a closed one. Both
// count, which gives 2.
TEST(TrySendTest, NeverBlocksAndCountsDrops) {
  Chan<Message> ch(2);
  std::atomic<int64_t> dropped{0};
  EXPECT_TRUE(trySend(ch, Message{}, &dropped));
  EXPECT_TRUE(trySend(ch, Message{}, &dropped));
  EXPECT_FALSE(trySend(ch, Message{}, &dropped));
  ch.close();
  EXPECT_FALSE(trySend(ch, Message{}, &dropped));
  EXPECT_EQ(dropped.load(), 2);
}

TEST(RunContextTest, DeadlineOnlyForPositiveTimeout) {
  FakeClock clock;
  // Zero and negative timeouts behave alike: no deadline, but cancel still works.
  for (Duration t : {Duration(-5s), Duration(0)}) {
    auto [ctx, cancel] = runContext(Background(), t, clock);
    EXPECT_FALSE(ctx.Deadline().has_value());
    EXPECT_FALSE(ctx.Done());
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
  }
  auto [ctx, cancel] = runContext(Background(), 90s, clock);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + 90s);
  // At 89 s the context is live; one more second reaches exactly 90 s, which already counts as
  // expired.
  clock.Advance(89s);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel();
}

// A rejection needs a requested session and a failed run. Then either a known phrase in any of the
// texts, whatever its letter case, or a reported ID other than the requested one decides it: s1
// answered by s2 is rejected even with the text "boom".
TEST(ResumeTest, RejectionRules) {
  struct Case {
    std::string requested, reported;
    bool failed;
    std::vector<std::string> texts;
    bool want;
  } cases[] = {
      {"s1", "", true, {"Error: NO CONVERSATION FOUND with id s1"}, true},
      {"s1", "", false, {"No conversation found"}, false},
      {"", "", true, {"no conversation found"}, false},
      {"s1", "", true, {"", "no saved session found"}, true},
      {"s1", "", true, {"会话已绑定另外的账号"}, true},
      {"s1", "", true, {"Session Bound To Another Account"}, true},
      {"s1", "", true, {"bound to a different account"}, true},
      {"s1", "s2", true, {"boom"}, true},
      {"s1", "s1", true, {"boom"}, false},
      {"s1", "", true, {"boom"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resumeWasRejected(c.requested, c.reported, c.failed, c.texts), c.want)
        << c.requested << "/" << c.reported << " " << ::testing::PrintToString(c.texts);
    // A rejected session yields no ID; otherwise the reported one is passed on, even when it is
    // empty.
    EXPECT_EQ(resolveSessionID(c.requested, c.reported, c.failed, c.texts), c.want ? "" : c.reported);
  }
}

// A tick is 1e-10 dollar, so 0.0123 gives 123000000. Halves round away from zero: 1.5 ticks become
// 2 and -0.5 becomes -1, while 1.4 becomes 1.
TEST(TokenUsageTest, CostTicksRoundToNearest) {
  struct Case {
    double usd;
    int64_t ticks;
  } cases[] = {{0, 0}, {1, 10000000000}, {0.0123, 123000000}, {1.5e-10, 2}, {1.4e-10, 1}, {-0.5e-10, -1}};
  for (const auto& c : cases) EXPECT_EQ(CostUSDToTicks(c.usd), c.ticks) << c.usd;
}

}  // namespace
}  // namespace backend_test
}  // namespace kelm::agent
