/*
 * Drives cursorBackgroundTools with fake shells and a fake clock, so no real process is started
 * and watcher ticks come only from clock.Advance. The fixture's capture function wraps each
 * fakeShell in a real cursorBackgroundProcess, and the test changes or reads that shell through
 * the shared pointer kept in shells. Results are read from the messages queue, warnings from the
 * capturing log handler. Where the watcher thread takes part, next() waits for its message and
 * tracked() then waits for the lock its pass holds, before counters are compared.
 */
#include "agent/backends/cursor/cursor_background_tools.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace kelm::agent {
namespace cursor_background_tools_test {
namespace {

using namespace std::chrono_literals;

// What a fake background shell does when asked; shared with the test.
struct fakeShell {
  // These fields are atomic because the watcher thread reads them through fakePlatform while the
  // test thread changes them.
  std::atomic<bool> alive{true};
  std::atomic<bool> stoppable{true};  // Terminate ends it
  std::atomic<int> terminates{0};
  std::atomic<int> closes{0};
};

// Closing only counts and leaves alive as it was, so a test can tell a shell that was terminated
// from one whose handle was merely closed.
class fakePlatform final : public cursorBackgroundProcessPlatform {
 public:
  explicit fakePlatform(std::shared_ptr<fakeShell> s) : s_(std::move(s)) {}
  kelm::Result<bool> alive() override { return s_->alive.load(); }
  void close() override { s_->closes++; }
  Status terminate() override {
    s_->terminates++;
    // Returns with alive still true, which makes finish keep the shell and log the failure.
    if (!s_->stoppable) return Fail(Error::New("access denied"));
    s_->alive = false;
    return {};
  }

 private:
  std::shared_ptr<fakeShell> s_;
};

// The Result text names 4242 whatever pid is passed; the capture works from PID, not from this
// text.
cursorToolCall shellCall(std::string id, int64_t pid = 4242) {
  cursorToolCall c;
  c.Name = "shell";
  c.CallID = std::move(id);
  c.Result = R"({"success":{"backgroundPid":4242}})";
  c.Background = true;
  c.PID = pid;
  return c;
}

Message toolUse(std::string id) {
  Message m;
  m.Type = MessageToolUse;
  m.Tool = "shell";
  m.CallID = std::move(id);
  return m;
}

class CursorBackgroundToolsTest : public ::testing::Test {
 protected:
  // Every capture hands out a fresh fake shell, kept in shells in order.
  std::unique_ptr<cursorBackgroundTools> make(Context ctx = Background(), size_t queue = 64) {
    messages = std::make_shared<Chan<Message>>(queue);
    cursorBackgroundTools::Options opts;
    opts.clock = &clock;
    opts.capture = [this](const platform::Cmd&, int64_t pid) -> kelm::Result<std::shared_ptr<cursorBackgroundProcess>> {
      // Counted before the failure check, so captures includes refused attempts while shells holds
      // successful ones only.
      captures++;
      if (captureErr) return Fail(captureErr);
      EXPECT_EQ(pid, 4242);
      auto s = std::make_shared<fakeShell>();
      shells.push_back(s);
      return std::make_shared<cursorBackgroundProcess>(std::make_unique<fakePlatform>(s));
    };
    // The capture function keeps a pointer to the fixture, so the returned object must go before
    // the fixture does; the tests hold it in a local variable.
    auto t = std::make_unique<cursorBackgroundTools>(std::move(ctx), *cmd, messages, Logger(logs), std::move(opts));
    return t;
  }

  // The next queued message, waiting (bounded) for the watcher's thread.
  std::optional<Message> next(Duration wait = 5s) {
    auto [ctx, cancel] = WithTimeout(Background(), wait);
    auto m = messages->recv(ctx);
    cancel();
    return m;
  }

  FakeClock clock;
  std::unique_ptr<platform::Cmd> cmd = platform::Cmd::Command("/bin/true");
  std::shared_ptr<Chan<Message>> messages;
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  std::vector<std::shared_ptr<fakeShell>> shells;
  std::atomic<int> captures{0};
  Error captureErr;
};

TEST_F(CursorBackgroundToolsTest, ActivityFollowsToolMessages) {
  auto tools = make(Background(), 1);
  // The stored time starts at 0 nanoseconds, which converts back to a default TimePoint.
  EXPECT_EQ(tools->Activity(), std::make_pair(int32_t{0}, TimePoint{}));

  // A result with nothing in flight does not go below zero, but is activity.
  const TimePoint t0 = clock.Now();
  tools->SendResult(shellCall("x"));
  EXPECT_EQ(tools->Activity(), std::make_pair(int32_t{0}, t0));
  ASSERT_TRUE(messages->try_recv());

  // The queue holds one: the second use is dropped and still counted.
  clock.Advance(3ms);
  tools->Send(toolUse("a"));
  tools->Send(toolUse("b"));
  EXPECT_EQ(tools->Activity().first, 2);
  Message text;
  text.Type = MessageText;
  clock.Advance(5ms);
  tools->Send(text);  // not a tool message: no activity
  EXPECT_EQ(tools->Activity(), std::make_pair(int32_t{2}, t0 + 3ms));

  // The use of "a" still fills the single slot, so both results are dropped, yet the count goes
  // from 2 to 0 and the time becomes 3 ms + 5 ms = 8 ms after t0.
  tools->SendResult(shellCall("a"));
  tools->SendResult(shellCall("b"));
  EXPECT_EQ(tools->Activity(), std::make_pair(int32_t{0}, t0 + 8ms));
  tools->Close();
}

TEST_F(CursorBackgroundToolsTest, EndedShellIsReportedByWatcherTickOrReap) {
  auto tools = make();
  tools->Send(toolUse("c1"));
  ASSERT_TRUE(messages->try_recv());
  tools->Add(shellCall("c1"));
  tools->Add(shellCall("c2"));
  ASSERT_EQ(tools->tracked(), 2u);
  EXPECT_EQ(messages->size(), 0u) << "the launch result is withheld while the shell runs";

  // Still running: a tick reports nothing.
  clock.Advance(1s);
  // The watcher may handle the first tick only after this store. Either tick may therefore report
  // c1, and the checks below hold in both cases.
  shells[0]->alive = false;
  clock.Advance(1s);
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, MessageToolResult);
  EXPECT_EQ(m->Tool, "shell");
  EXPECT_EQ(m->CallID, "c1");
  EXPECT_EQ(m->Output, R"({"success":{"backgroundPid":4242}})");
  // tracked() waits for the watcher's pass (it holds the lock), so the
  // count below is read after the result's Send has finished.
  EXPECT_EQ(tools->tracked(), 1u);
  EXPECT_EQ(shells[0]->closes, 1);
  // The one use sent for c1 is balanced by its result. No use was sent for c2, so its later result
  // leaves the count at zero.
  EXPECT_EQ(tools->Activity().first, 0);

  // Reap (a task notification) reports at once without ending anything.
  shells[1]->alive = false;
  tools->Reap();
  ASSERT_TRUE(messages->try_recv());
  EXPECT_EQ(tools->tracked(), 0u);
  EXPECT_EQ(shells[1]->terminates, 0);
  tools->Close();
}

TEST_F(CursorBackgroundToolsTest, InterruptEndsRunningShells) {
  auto tools = make();
  EXPECT_FALSE(tools->Interrupt()) << "nothing tracked";
  tools->Add(shellCall("c1"));
  // True because the shell was ended and reported within the same pass, so its result is already
  // queued when Interrupt returns.
  EXPECT_TRUE(tools->Interrupt());
  EXPECT_EQ(shells[0]->terminates, 1);
  auto m = messages->try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->CallID, "c1");
  EXPECT_EQ(tools->tracked(), 0u);

  // A shell that will not stop is kept and the failure logged.
  tools->Add(shellCall("c2"));
  shells[1]->stoppable = false;
  EXPECT_FALSE(tools->Interrupt());
  EXPECT_EQ(tools->tracked(), 1u);
  // Interrupt makes a single pass, hence one warning; Close can make two.
  EXPECT_EQ(logs->Count("could not stop Cursor background shell"), 1u);
  // Lets Close end c2 in its first pass.
  shells[1]->stoppable = true;
  tools->Close();
}

TEST_F(CursorBackgroundToolsTest, InterruptAfterCloseOrEndedRunTouchesNothing) {
  {
    auto [ctx, cancel] = WithCancel(Background());
    auto tools = make(ctx);
    tools->Add(shellCall("c1"));
    // Interrupt checks the context before it touches a shell. Close does not check it, so the
    // shell is still ended and reported below.
    cancel();
    EXPECT_FALSE(tools->Interrupt());
    EXPECT_EQ(shells[0]->terminates, 0);
    EXPECT_EQ(messages->size(), 0u);
    tools->Close();
  }
  shells.clear();
  auto tools = make();
  tools->Close();
  tools->Add(shellCall("c1"));
  // The counter belongs to the fixture and carries over from the first object; an Add that got
  // past closed_ would make it 2.
  EXPECT_EQ(captures, 1) << "only the first object's Add captured";
  EXPECT_FALSE(tools->Interrupt());
  tools->Reap();
  EXPECT_EQ(messages->size(), 0u) << "Add after Close sends nothing";
}

TEST_F(CursorBackgroundToolsTest, DuplicateCallIdsAndCaptureFailure) {
  auto tools = make();
  tools->Add(shellCall("dup"));
  tools->Add(shellCall("dup"));
  tools->Add(shellCall(""));
  tools->Add(shellCall(""));
  // One "dup" plus two calls without an id: empty ids are not compared, so both are kept.
  EXPECT_EQ(tools->tracked(), 3u);
  EXPECT_EQ(captures, 3) << "a duplicate is dropped before capture";
  EXPECT_EQ(messages->size(), 0u);

  captureErr = errCursorBackgroundNotOwned();
  tools->Send(toolUse("bad"));
  ASSERT_TRUE(messages->try_recv());
  EXPECT_EQ(tools->Activity().first, 1);
  tools->Add(shellCall("bad"));
  auto w = logs->Find("cannot own Cursor background shell; returning launch result for idle watchdog fallback");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->level, LogLevel::kWarn);
  auto m = messages->try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->CallID, "bad");
  // The use raised the count to 1, and the result sent by the failed Add goes through Send and
  // lowers it to 0. The three tracked shells had no use message and do not show in the count.
  EXPECT_EQ(tools->Activity().first, 0);
  EXPECT_EQ(tools->tracked(), 3u);
  captureErr = Error();
  tools->Close();
}

TEST_F(CursorBackgroundToolsTest, CloseReportsUnstoppableShellOnceForConcurrentCallers) {
  auto tools = make();
  tools->Send(toolUse("stuck"));
  tools->Send(toolUse("ends"));
  ASSERT_EQ(messages->size(), 2u);
  // Empties the queue of the two use messages, so that the ids collected later come from results
  // alone.
  while (messages->try_recv()) {
  }
  tools->Add(shellCall("stuck"));
  tools->Add(shellCall("ends"));
  shells[0]->stoppable = false;

  std::vector<std::thread> callers;
  // One caller runs the closing work and the others block in call_once. The counts below would be
  // higher if more than one of them ran it.
  for (int i = 0; i < 3; i++) callers.emplace_back([&] { tools->Close(); });
  for (auto& c : callers) c.join();

  // The first pass fails on "stuck" and ends "ends"; the second finds only "stuck" and fails
  // again. The fake clock stands still, so the deadline cuts neither pass short.
  EXPECT_EQ(shells[0]->terminates, 2) << "two passes";
  EXPECT_EQ(shells[0]->closes, 1);
  EXPECT_EQ(shells[1]->closes, 1);
  EXPECT_EQ(logs->Count("could not stop Cursor background shell"), 2u);
  ASSERT_EQ(logs->Count("Cursor background cleanup unconfirmed at close"), 1u);
  auto w = logs->Find("Cursor background cleanup unconfirmed at close");
  auto id = w->Find("call_id");
  ASSERT_TRUE(id);
  EXPECT_EQ(std::get<std::string>(id->storage()), "stuck");

  std::vector<std::string> ids;
  while (auto m = messages->try_recv()) ids.push_back(m->CallID);
  // "ends" comes first although it was added second: it is reported during the first pass, "stuck"
  // only after both passes.
  EXPECT_EQ(ids, (std::vector<std::string>{"ends", "stuck"}));
  // Two uses were counted and only "ends" went through Send. The result of "stuck" is offered
  // directly, which leaves 2 - 1 = 1.
  EXPECT_EQ(tools->Activity().first, 1) << "an unconfirmed shell leaves the count";
  EXPECT_EQ(tools->tracked(), 0u);

  // The watcher has stopped: nothing reaches the queue any more.
  clock.Advance(5s);
  tools->Reap();
  EXPECT_FALSE(tools->Interrupt());
  EXPECT_EQ(messages->size(), 0u);
}

TEST_F(CursorBackgroundToolsTest, CloseStopsAtTheBudget) {
  messages = std::make_shared<Chan<Message>>(8);
  cursorBackgroundTools::Options opts;
  opts.clock = &clock;
  opts.closeBudget = 1s;
  // Each Terminate takes a second of the fake clock: only the first shell
  // fits in the budget of the pass; the other is reported unconfirmed.
  std::vector<std::shared_ptr<fakeShell>> made;
  struct slowPlatform final : cursorBackgroundProcessPlatform {
    slowPlatform(FakeClock& c, std::shared_ptr<fakeShell> s) : clock(c), s(std::move(s)) {}
    kelm::Result<bool> alive() override { return s->alive.load(); }
    void close() override { s->closes++; }
    Status terminate() override {
      s->terminates++;
      // Moves the clock from inside the pass. The deadline is 1 s after the start, so the first
      // shell begins in time and finishes at 1.5 s, already past it. This also passes the 1 s
      // watch period, so the watcher may wake and wait for mu_ while Close holds it.
      clock.Advance(1500ms);
      s->alive = false;
      return {};
    }
    FakeClock& clock;
    std::shared_ptr<fakeShell> s;
  };
  opts.capture = [&](const platform::Cmd&, int64_t) -> kelm::Result<std::shared_ptr<cursorBackgroundProcess>> {
    made.push_back(std::make_shared<fakeShell>());
    return std::make_shared<cursorBackgroundProcess>(std::make_unique<slowPlatform>(clock, made.back()));
  };
  cursorBackgroundTools tools(Background(), *cmd, messages, Logger(logs), std::move(opts));
  tools.Add(shellCall("first"));
  tools.Add(shellCall("second"));
  tools.Close();
  EXPECT_EQ(made[0]->terminates, 1);
  // At 1.5 s the first pass skips this shell, and the second pass, bound by the same deadline,
  // skips it too. Its handle is still closed once.
  EXPECT_EQ(made[1]->terminates, 0);
  EXPECT_EQ(made[1]->closes, 1);
  EXPECT_EQ(logs->Count("Cursor background cleanup unconfirmed at close"), 1u);
  // One result comes from the pass for "first", the other is the direct offer for "second".
  EXPECT_EQ(messages->size(), 2u);
}

}  // namespace
}  // namespace cursor_background_tools_test
}  // namespace kelm::agent
