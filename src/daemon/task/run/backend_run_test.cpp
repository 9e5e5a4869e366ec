/*
 * Drives executeAndDrain, the idle watchdog and the helpers with scripted backends, a local fake
 * server and, in nearly all tests, a clock moved by hand. A run works on its own thread while the
 * test thread plays the agent and the passing of time. The usual order is to push messages, wait
 * for a visible effect (a POST, a log line, an armed timer) and only then advance the clock,
 * because a timer armed after the advance would start counting too late. A pushed session id often
 * serves as a marker: once its POST arrives, the messages before it have been read. A held backend
 * must be released before its run can be waited for.
 */
#include "daemon/task/run/backend_run.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/backends/hermes/hermes.h"
#include "base/thread_start.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/test_env.h"
#include "support/fake_agents.h"
#include "support/fake_backend.h"
#include "support/fake_server.h"
#include "support/process_group.h"
#include "support/temp_dir.h"
#include "support/local_checks.h"

namespace kelm::daemon {
namespace backend_run_test {
namespace {

using namespace std::chrono_literals;
using agent::Message;
using kelm::test::FakeBackend;
using kelm::test::FakeResponse;
using kelm::test::FakeRun;
using json = nlohmann::json;

// Both paths carry the task id "t1" that the tests pass to executeAndDrain, so the two have to
// change together.
constexpr std::string_view kMessagesPath = "/api/daemon/tasks/t1/messages";
constexpr std::string_view kSessionPath = "/api/daemon/tasks/t1/session";

// A fake clock that counts the timers and tickers armed per duration, so a
// test advances only once the code waits where it expects.
class CountingClock : public FakeClock {
 public:
  // Counted once armed, so a waiting test never advances past it.
  std::shared_ptr<Timer> NewTimer(Duration d) override {
    auto t = FakeClock::NewTimer(d);
    count(d);
    return t;
  }
  std::shared_ptr<Ticker> NewTicker(Duration d) override {
    auto t = FakeClock::NewTicker(d);
    count(d);
    return t;
  }
  std::size_t Armed(Duration d) {
    // The count only grows: a timer that fired or was stopped stays counted. A test with several
    // runs on one clock therefore waits for the earlier count plus one. A duration not armed so
    // far reads as 0.
    std::lock_guard lock(mu_);
    return armed_[d];
  }
  bool WaitArmed(Duration d, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    // The wait is bounded in real time, so code that does not arm the timer gives false and a
    // failed assertion instead of a hung test.
    return cv_.wait_for(lock, kelm::test::kHangGuard, [&] { return armed_[d] >= n; });
  }

 private:
  void count(Duration d) {
    {
      // The lock ends before the notification, so a woken waiter can take the mutex at once.
      std::lock_guard lock(mu_);
      ++armed_[d];
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Duration, std::size_t> armed_;
};

// Polls on the real clock, since f usually watches what another thread does. f is called many
// times and must allow for that.
bool Eventually(const std::function<bool()>& f) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One more look after the deadline, for a test thread that was itself held up past the 5 s while
  // the condition came true.
  return f();
}

Message Text(std::string s) { return Message{.Type = agent::MessageText, .Content = std::move(s)}; }
Message Thinking(std::string s) { return Message{.Type = agent::MessageThinking, .Content = std::move(s)}; }
// An empty sid makes a status message without a session, which must not lead to a pin.
Message SessionStatus(std::string sid) { return Message{.Type = agent::MessageStatus, .SessionID = std::move(sid)}; }

// A running executeAndDrain. A test that stops early (a failed ASSERT) lets
// a held backend finish first, so the wait for the run cannot hang.
struct runFuture : std::future<task::backendRunOutcome> {
  runFuture(std::future<task::backendRunOutcome> f, FakeBackend* b)
      : std::future<task::backendRunOutcome>(std::move(f)), backend(b) {}
  // Declaring the destructor suppresses the implicit move, and Start returns this type by value.
  // The moved-from future is no longer valid, so its destructor leaves the backend alone.
  runFuture(runFuture&&) = default;
  ~runFuture() {
    // This body runs before the base destructor, which blocks until the std::async thread is done.
    // After get() the future is no longer valid and nothing needs releasing.
    if (valid()) backend->Release();
  }
  // Not owned: the fixture holds the backend, which has to outlive this object.
  FakeBackend* backend;
};

// Fixture for whole runs: one daemon on the counting clock, talking to the fake server, and one
// backend at a time. Backend() sets the script, Start() runs it, and the test then steers the run
// through the backend and the clock.
class BackendRunTest : public testing::DaemonEnvTest {
 protected:
  BackendRunTest() {
    Config cfg;
    cfg.ServerBaseURL = server_.URL();
    cfg.DaemonID = "daemon-1";
    d_ = New(cfg, Logger(capture_), clock_);
    // Without a daemon idle limit a run has no watchdog. Tests can then move time freely, and
    // those that want a watchdog set the limits themselves.
    d_->cfg.AgentIdleWatchdog = Duration::zero();
    d_->cfg.AgentToolWatchdog = Duration::zero();
    server_.Route("POST", std::string(kSessionPath), FakeResponse::Json(200, "{}"));
  }
  ~BackendRunTest() override {
    // Workers can outlast executeAndDrain, and one may depend on a run that is still held.
    // Releasing first lets the wait end, and the wait comes before the members the workers use are
    // destroyed.
    if (backend_) backend_->Release();
    d_->agentRunWorkers.Wait();
  }

  FakeBackend& Backend(std::vector<FakeRun> runs) {
    // The earlier fake is destroyed here, so its runs must have ended. The returned reference is
    // good until the next call.
    backend_ = std::make_unique<FakeBackend>(std::move(runs));
    return *backend_;
  }
  runFuture Start(agent::ExecOptions opts = {}, Context ctx = Background(), std::string codexHome = "") {
    // Taken before the launch: on a second run of the same backend there are calls already, and
    // only a higher count shows that the new run has started.
    std::size_t calls = backend_->Calls().size();
    // The arguments are captured by value because the thread goes on after Start has returned.
    auto f = std::async(std::launch::async, [this, opts, ctx, codexHome] {
      return d_->executeAndDrain(ctx, *backend_, "prompt", Logger(capture_), seq_, opts, "t1", codexHome);
    });
    // Once Start returns, the backend has been called, so a test may push messages or cancel
    // straight away.
    EXPECT_TRUE(Eventually([&] { return backend_->Calls().size() > calls; }));
    return runFuture(std::move(f), backend_.get());
  }
  // Advances the clock by step until f is ready or max has passed; returns
  // the time that passed.
  template <class T>
  Duration AdvanceUntilReady(std::future<T>& f, Duration max, Duration step) {
    Duration passed{0};
    // The 2 ms of real time before each step let the run's threads react to the last one. When max
    // runs out the function simply returns, so the caller has to check f itself.
    while (f.wait_for(2ms) != std::future_status::ready && passed < max) {
      clock_.Advance(step);
      passed += step;
    }
    return passed;
  }

  std::size_t Posts() const { return server_.RequestsTo(kMessagesPath).size(); }
  // At least n, so a test that needs an exact number checks Posts() as well.
  bool WaitPosts(std::size_t n) const { return Eventually([&] { return Posts() >= n; }); }
  // The records of every messages POST, in arrival order.
  std::vector<json> Records() const {
    // Joins the batches into one list, so a test can check numbering across POSTs without knowing
    // how the records were split. Batches the server answered with an error are in it too.
    std::vector<json> out;
    for (const auto& r : server_.RequestsTo(kMessagesPath)) {
      json body = json::parse(r.body);
      for (auto& m : body.at("messages")) out.push_back(m);
    }
    return out;
  }
  std::vector<json> Batch(std::size_t i) const {
    // at(i) throws when there is no such batch, so wait for i + 1 posts first.
    return json::parse(server_.RequestsTo(kMessagesPath).at(i).body).at("messages").get<std::vector<json>>();
  }

  kelm::test::FakeServer server_;
  CountingClock clock_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d_;
  // The record counter of the task. Every run of a test gets the same one, and since it starts at
  // 0 the first record is number 1.
  std::shared_ptr<std::atomic<int32_t>> seq_ = std::make_shared<std::atomic<int32_t>>(0);
  std::unique_ptr<FakeBackend> backend_;
};

// ---- streaming ----

TEST_F(BackendRunTest, ChunksJoinIntoBlocksAndOnlyTheFirstRecordLeavesAtOnce) {
  server_.Route("POST", std::string(kMessagesPath), FakeResponse::Json(200, "{}"));
  // A held run stays open until Release, so the test decides when each message comes and when the
  // run ends.
  auto& b = Backend({FakeRun{.hold = true}});
  agent::ExecOptions opts;
  opts.Cwd = "/work/dir";
  auto f = Start(opts);

  ASSERT_TRUE(b.Push(Text("first")));
  ASSERT_TRUE(WaitPosts(1));  // no tick passed
  // Moves the later records to a created_at of 00:00:00.1Z, apart from the first one, and leaves
  // 400 ms to the next flush tick.
  clock_.Advance(100ms);
  // "Hel" and "lo" are neighbours of one type and become one block. The thinking message closes
  // it, so "ok" starts a block of its own. The status without an id is passed over and s1 is
  // pinned.
  for (auto m : {Text("Hel"), Text("lo"), Thinking("hmm"), Text("ok"), SessionStatus(""), SessionStatus("s1")}) {
    ASSERT_TRUE(b.Push(m));
  }
  // The pin follows the messages before it, so they have all been read.
  ASSERT_TRUE(Eventually([&] { return server_.RequestsTo(kSessionPath).size() == 1; }));
  EXPECT_EQ(Posts(), 1u);
  // 100 ms + 399 ms is 499 ms, one short of the tick, so the three finished blocks must still be
  // held back.
  clock_.Advance(399ms);
  EXPECT_EQ(Posts(), 1u);
  clock_.Advance(1ms);  // the 500 ms tick
  ASSERT_TRUE(WaitPosts(2));

  auto second = Batch(1);
  ASSERT_EQ(second.size(), 3u);
  // Numbers go to blocks, not to chunks: two chunks share seq 2.
  EXPECT_EQ(second[0], json::parse(R"({"seq":2,"type":"text","content":"Hello","created_at":"2024-01-01T00:00:00.1Z"})"));
  EXPECT_EQ(second[1], json::parse(R"({"seq":3,"type":"thinking","content":"hmm","created_at":"2024-01-01T00:00:00.1Z"})"));
  EXPECT_EQ(second[2], json::parse(R"({"seq":4,"type":"text","content":"ok","created_at":"2024-01-01T00:00:00.1Z"})"));

  // Only the first session id is pinned, with the run's work directory.
  ASSERT_TRUE(b.Push(SessionStatus("s2")));
  // Ends up as seq 5, because status messages use no number.
  ASSERT_TRUE(b.Push(Text("last")));
  b.Release();
  auto out = f.get();
  EXPECT_EQ(out.result.Status, "completed");
  EXPECT_FALSE(out.err);
  auto pins = server_.RequestsTo(kSessionPath);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].body, R"({"session_id":"s1","work_dir":"/work/dir"})");
  // The final flush sends what the last tick did not.
  ASSERT_TRUE(WaitPosts(3));
  EXPECT_EQ(Batch(2).at(0).at("content"), "last");
  EXPECT_EQ(Batch(2).at(0).at("seq"), 5);
  EXPECT_EQ(d_->runningTasks.load(), 0);
}

TEST_F(BackendRunTest, ToolRecordsShareOneCallIDAndOutputIsCut) {
  server_.Route("POST", std::string(kMessagesPath), FakeResponse::Json(200, "{}"));
  auto& b = Backend({FakeRun{.hold = true}});
  auto f = Start();

  // Empty text: no record and no early flush.
  ASSERT_TRUE(b.Push(Text("")));
  // The command holds a key-shaped string, "sk-" and 24 letters. The posted input must show a
  // placeholder for it, while the number beside it passes through unchanged.
  ASSERT_TRUE(b.Push(Message{.Type = agent::MessageToolUse,
                             .Tool = "Bash",
                             .CallID = "c1",
                             .Input = {{"command", "echo sk-" + std::string(24, 'k')}, {"n", 2}}}));
  ASSERT_TRUE(WaitPosts(1));
  std::string body = server_.RequestsTo(kMessagesPath)[0].body;
  // The agent's own id c1 is not sent; the record carries a UUID instead. It differs from run to
  // run, so it is read from the body first and put into the expected text.
  std::string uuid = json::parse(body)["messages"][0]["call_id"];
  ASSERT_TRUE(UUID::Parse(uuid).has_value()) << uuid;
  // Compares the raw body, so the order of the fields counts as well. Seq 1 shows that the empty
  // text before it took no number.
  EXPECT_EQ(body, R"({"messages":[{"call_id":")" + uuid +
                      R"(","seq":1,"type":"tool_use","tool":"Bash","input":{"command":"echo [REDACTED API KEY]","n":2},"created_at":"2024-01-01T00:00:00Z"}]})");

  // "a" then 4500 two-byte characters: byte 8192 falls inside one.
  std::string big = "a";
  for (int i = 0; i < 4500; ++i) big += "é";
  // This result names no tool. The record still has to say Bash, found through the call id it
  // shares with the tool use above.
  ASSERT_TRUE(b.Push(Message{.Type = agent::MessageToolResult, .CallID = "c1", .Output = big}));
  // No tool use came before c2, so it gets a UUID of its own and keeps the tool name it brings
  // along. The stray byte has to arrive as U+FFFD.
  ASSERT_TRUE(b.Push(Message{.Type = agent::MessageToolResult, .Tool = "Read", .CallID = "c2", .Output = "ok\xff"}));
  ASSERT_TRUE(b.Push(Message{.Type = agent::MessageError, .Content = "boom"}));
  ASSERT_TRUE(b.Push(SessionStatus("s1")));
  ASSERT_TRUE(Eventually([&] { return server_.RequestsTo(kSessionPath).size() == 1; }));
  clock_.Advance(500ms);
  ASSERT_TRUE(WaitPosts(2));

  auto batch = Batch(1);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0]["seq"], 2);
  EXPECT_EQ(batch[0]["type"], "tool_result");
  EXPECT_EQ(batch[0]["call_id"], uuid);
  EXPECT_EQ(batch[0]["tool"], "Bash");
  std::string cut = batch[0]["output"];
  // The text has 1 + 2 * 4500 = 9001 bytes. Characters end at odd lengths, so a cut at 8192 would
  // split one and moves back to 1 + 2 * 4095 = 8191.
  EXPECT_EQ(cut.size(), 8191u);
  EXPECT_TRUE(ValidUTF8(cut));
  EXPECT_EQ(batch[0]["output_truncated"], true);
  EXPECT_EQ(batch[1]["seq"], 3);
  EXPECT_EQ(batch[1]["tool"], "Read");
  EXPECT_EQ(batch[1]["output"], "ok\uFFFD");
  EXPECT_EQ(batch[1]["output_truncated"], false);
  EXPECT_NE(batch[1]["call_id"], uuid);
  EXPECT_EQ(batch[2], json::parse(R"({"seq":4,"type":"error","content":"boom","created_at":"2024-01-01T00:00:00Z"})"));

  b.Release();
  auto out = f.get();
  // Two tool results came in as well, but only the tool use counts.
  EXPECT_EQ(out.toolCalls, 1);
  // Nothing was left for the final flush, and an empty batch is not posted.
  EXPECT_EQ(Posts(), 2u);
}

TEST_F(BackendRunTest, AFailedBatchIsDroppedAndNumberingGoesOnIntoTheRetry) {
  // The first batch is refused and the next two are accepted.
  server_.RouteSequence("POST", std::string(kMessagesPath),
                        {FakeResponse::Json(500, "{}"), FakeResponse::Json(200, "{}"), FakeResponse::Json(200, "{}")});
  auto& b = Backend({FakeRun{.hold = true}, FakeRun{.messages = {Text("three")}}});
  auto f = Start();
  ASSERT_TRUE(b.Push(Text("one")));
  ASSERT_TRUE(WaitPosts(1));
  // Invalid UTF-8 from the agent still makes a valid body.
  ASSERT_TRUE(b.Push(Text("\xfftwo")));
  ASSERT_TRUE(b.Push(SessionStatus("s1")));
  ASSERT_TRUE(Eventually([&] { return server_.RequestsTo(kSessionPath).size() == 1; }));
  clock_.Advance(500ms);
  ASSERT_TRUE(WaitPosts(2));
  b.Release();
  f.get();
  // One failure line, and the second POST carried only the new text: the refused batch was not
  // sent again.
  EXPECT_EQ(capture_->Count("failed to report task messages"), 1u);

  // The fresh-session retry of the task shares the counter.
  auto retry = Start();
  EXPECT_EQ(retry.get().result.Status, "completed");
  ASSERT_TRUE(WaitPosts(3));
  auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  // The fake server keeps refused requests too, which is why seq 1 shows here. Its number is not
  // given out again, so the next record is 2.
  EXPECT_EQ(records[0]["seq"], 1);  // the dropped batch
  EXPECT_EQ(records[1], json::parse(R"({"seq":2,"type":"text","content":"\ufffdtwo","created_at":"2024-01-01T00:00:00Z"})"));
  EXPECT_EQ(records[2]["seq"], 3);
  EXPECT_EQ(records[2]["content"], "three");
}

TEST_F(BackendRunTest, ACodexSessionIsPinnedOnlyOnceItsRolloutExists) {
  kelm::test::TempDir home("kelm-codex-home-");
  auto& b = Backend({FakeRun{.hold = true}});
  const std::string sid = "0199a213-81c0-7800-8aa1-bbab2a035a53";

  // The rollout appears while the run goes on: pinned at the next look.
  auto f = Start({}, Background(), home.str());
  ASSERT_TRUE(b.Push(SessionStatus(sid)));
  // The ticker is armed after the first look, which found no file. Advancing earlier could miss
  // it.
  ASSERT_TRUE(clock_.WaitArmed(task::kCodexRolloutPollInterval));
  clock_.Advance(50ms);
  EXPECT_TRUE(server_.RequestsTo(kSessionPath).empty());
  std::filesystem::create_directories(home.path() / "sessions/2026/12/15");
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the clock moves. Its name has to contain the session id.
  std::ofstream(home.path() / ("sessions/2026/12/15/rollout-2026-12-15T01-00-00-" + sid + ".jsonl")) << "{}\n";
  clock_.Advance(50ms);
  ASSERT_TRUE(Eventually([&] { return server_.RequestsTo(kSessionPath).size() == 1; }));
  b.Release();
  f.get();
  // Lets the pin worker of the first run finish before the next run starts on the same clock and
  // server.
  d_->agentRunWorkers.Wait();

  // It never appears: the run's end stops the wait and nothing is sent.
  auto& next = Backend({FakeRun{.hold = true}});
  auto again = Start({}, Background(), home.str());
  ASSERT_TRUE(next.Push(SessionStatus("0199a213-81c0-7800-8aa1-000000000000")));
  // The second ticker of this length: the first belongs to the run before.
  ASSERT_TRUE(clock_.WaitArmed(task::kCodexRolloutPollInterval, 2));
  next.Release();
  again.get();
  d_->agentRunWorkers.Wait();
  // Still the one pin of the first run.
  EXPECT_EQ(server_.RequestsTo(kSessionPath).size(), 1u);
  EXPECT_EQ(capture_->Count("skip pinning codex session: rollout not present before run ended"), 1u);
}

// ---- endings ----

TEST_F(BackendRunTest, TheRunDeadlineIsTheAgentTimeoutPlus30s) {
  Backend({FakeRun{.hold = true}});
  agent::ExecOptions opts;
  opts.Timeout = 10min;
  auto f = Start(opts);
  // Time must not jump before the run has begun to wait on the clock.
  ASSERT_TRUE(clock_.WaitArmed(task::kTaskMessagesFlushInterval));
  // 100 ms short of 10min + 30s. The run must still be open here and end with the next step.
  clock_.Advance(10min + 29s + 900ms);
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  clock_.Advance(100ms);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto out = f.get();
  EXPECT_EQ(out.result.Status, "timeout");
  EXPECT_EQ(out.result.Error, "agent did not produce result within drain timeout");
  // A run past its deadline is a result with a status; err is kept for runs that could not start.
  EXPECT_FALSE(out.err);
  EXPECT_EQ(d_->runningTasks.load(), 0);
}

TEST_F(BackendRunTest, CancellationWaitsOnlyForATerminalResult) {
  // In all three cases the backend ignores the cancellation, so it is the daemon that decides when
  // to return. Only a backend that has observed a terminal result is given the 30 s to hand it
  // over.
  struct Case {
    std::string name;
    FakeRun run;
    bool release;           // the backend hands its result over after the stop
    std::string wantStatus;
    Duration wantAfter;     // clock time that passes before the return
  } cases[] = {
      {"no terminal test", FakeRun{.ignore_cancel = true}, false, "cancelled", 0s},
      {"terminal result within 30s",
       FakeRun{.result = {.Status = "completed", .Output = "done"}, .ignore_cancel = true, .terminal_observed = true},
       true, "completed", 0s},
      {"no result within 30s", FakeRun{.ignore_cancel = true, .terminal_observed = true}, false, "cancelled", 30s},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    auto& b = Backend({c.run});
    // The clock counts across cases: this case's wait is the next one.
    const std::size_t handoversBefore = clock_.Armed(task::kResultHandoverBudget);
    auto [ctx, cancel] = WithCancel(Background());
    auto f = Start({}, ctx);
    cancel();
    if (c.run.terminal_observed) {
      // The line shows that the wait for the handover has begun. Releasing before it could give a
      // result that came ahead of the cancellation, which is another case.
      ASSERT_TRUE(Eventually(
          [&] { return capture_->Count("waiting for the backend to hand over its result after cancellation") == 1; }));
    }
    if (c.release) b.Release();
    if (c.wantAfter > 0s) {
      ASSERT_TRUE(clock_.WaitArmed(task::kResultHandoverBudget, handoversBefore + 1));
      // 29.9 s pass without a return, and the last 100 ms complete the 30 s.
      clock_.Advance(c.wantAfter - 100ms);
      EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
      clock_.Advance(100ms);
    }
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);  // no more clock time needed
    auto out = f.get();
    EXPECT_EQ(out.result.Status, c.wantStatus);
    if (c.wantStatus == "cancelled") {
      EXPECT_EQ(out.result.Error, "task cancelled by upstream context (server cancel or daemon shutdown)");
      EXPECT_EQ(out.result.Output, "");
    } else {
      EXPECT_EQ(out.result.Output, "done");
    }
    // Only a budget that ran out is logged; a return at once or a result in time leaves no such
    // line.
    EXPECT_EQ(capture_->Count("backend did not hand over a result within the budget; classifying by cancellation trigger"),
              c.wantAfter > 0s ? 1u : 0u);
    // The fake ignores cancellation, so it has to be let go by hand. It must be done before the
    // next round's Backend() destroys it.
    b.Release();
    b.WaitDone();
    EXPECT_EQ(d_->runningTasks.load(), 0);
  }
}

TEST_F(BackendRunTest, ADrainThatNeverEndsIsLeftBehindAfter10And12Seconds) {
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  std::atomic<int> sent{0};
  // Replaces the sending of batches with a call that blocks until the test allows it to return. It
  // refers to locals of this test, so it must be finished and removed before they go out of scope.
  d_->taskMessagesSend = [&, unblocked](const Context&, const std::string&, const std::vector<TaskMessageData>&) {
    ++sent;
    unblocked.wait();  // a POST that ignores its deadline
    return Status{};
  };
  // The run delivers its result but leaves the message stream open, so the drain cannot end by
  // reaching the end of the stream.
  auto& b = Backend({FakeRun{.messages = {Text("x")}, .leave_messages_open = true}});
  auto f = Start();
  ASSERT_TRUE(Eventually([&] { return sent.load() == 1; }));
  // A stuck POST does not stall the reading: far more than the queue holds
  // is taken in.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(Eventually([&] { return b.Push(Text("y")); })) << i;
  ASSERT_TRUE(clock_.WaitArmed(task::kDrainWait));
  clock_.Advance(10s);
  // The drain is cancelled and the wait re-armed for 12 s more, beside the
  // stuck flush worker's ticker.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 2; }));
  // 11.9 s of the second wait must not be enough; the next 100 ms make it 12 s.
  clock_.Advance(11s + 900ms);
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  clock_.Advance(100ms);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // The result was there all along, and a stuck transcript must not change it.
  EXPECT_EQ(f.get().result.Status, "completed");
  EXPECT_EQ(capture_->Count("transcript drain did not stop after cancel; completing anyway"), 1u);
  // Only now can the blocked worker return. The wait follows so that no thread is still inside the
  // replaced function when it is reset.
  unblock.set_value();
  d_->agentRunWorkers.Wait();
  d_->taskMessagesSend = nullptr;
}

TEST_F(BackendRunTest, AFailedStartIsReturnedAndNothingIsRelayed) {
  Backend({FakeRun{.start_error = Errorf("no such agent")}});
  // Called directly rather than through Start: a failed start returns at once, so there is no
  // running backend to steer.
  auto out = d_->executeAndDrain(Background(), *backend_, "p", Logger(capture_), seq_, {}, "t1", "");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "no such agent");
  EXPECT_EQ(out.result.Status, "");
  EXPECT_EQ(out.toolCalls, 0);
  EXPECT_EQ(capture_->Count("backend execute returned error"), 1u);
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(d_->runningTasks.load(), 0);
}

// ---- the watchdog in a run ----

TEST_F(BackendRunTest, TheWatchdogStopsAQuietRunWithTheLimitInEffect) {
  // daemonLimit is the configured idle limit and option the one given with the run. The smaller of
  // the two applies, but an option cannot switch on a watchdog the daemon does not have.
  struct Case {
    Duration daemonLimit, option;
    bool fires;
  } cases[] = {
      {4min, 0s, true},
      {4min, 10min, true},  // a longer option is ignored
      {10min, 4min, true},  // a shorter one wins
      {0s, 4min, false},    // no daemon limit: no watchdog at all
  };
  // Watchdog tickers armed so far. The clock counts across rounds, so each firing case waits for
  // one more than the last.
  std::size_t watchdogs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatDuration(c.daemonLimit) + "/" + FormatDuration(c.option));
    capture_->Clear();
    d_->cfg.AgentIdleWatchdog = c.daemonLimit;
    d_->cfg.AgentToolWatchdog = 2h;
    auto& b = Backend({FakeRun{.ignore_cancel = true}});
    agent::ExecOptions opts;
    opts.IdleWatchdogTimeout = c.option;
    auto [ctx, cancel] = WithCancel(Background());
    auto f = Start(opts, ctx);
    const std::string firing = "idle watchdog firing: no agent activity, force-stopping run";
    if (c.fires) {
      // The limit in effect is 4min in each firing case and the tool limit is longer, so the check
      // interval is half of 4min.
      ASSERT_TRUE(clock_.WaitArmed(2min, ++watchdogs));
      // Time stands at the limit until the watchdog has looked, however
      // late its thread runs: it fires at the first tick that finds the run
      // quiet for the whole limit, and says how long that was.
      clock_.Advance(4min);
      ASSERT_TRUE(Eventually([&] { return capture_->Count(firing) == 1; }));
      auto fired = capture_->Find(firing);
      EXPECT_EQ(fired->Find("idle_for")->Text(), "4m0s");
      EXPECT_EQ(fired->Find("threshold")->Text(), "4m0s");
      EXPECT_EQ(fired->Find("tool_in_flight")->Text(), "false");
      // The backend ignores the stop; the run ends on the clock after it.
      AdvanceUntilReady(f, 7min, 1s);
    } else {
      // 7 min go well past the 4 min option. Without a watchdog the run must still be open
      // afterwards, and only the cancellation ends it.
      AdvanceUntilReady(f, 7min, 1s);
      EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
      cancel();
    }
    auto out = f.get();
    if (c.fires) {
      EXPECT_EQ(out.result.Status, "idle_watchdog");
      EXPECT_EQ(out.result.Error,
                "agent produced no new messages for 4m0s and message queue was empty; force-stopped by idle watchdog");
    } else {
      EXPECT_EQ(out.result.Status, "cancelled");
    }
    // The fake ignored both the stop and the cancellation, so it is released and waited for before
    // the next round replaces it.
    b.Release();
    b.WaitDone();
    d_->agentRunWorkers.Wait();
  }
}

TEST_F(BackendRunTest, ATerminalResultAfterTheWatchdogFiredIsReturnedUnchanged) {
  // Equal limits give a check every 2 min, which is the ticker awaited below.
  d_->cfg.AgentIdleWatchdog = 4min;
  d_->cfg.AgentToolWatchdog = 4min;
  auto& b = Backend({FakeRun{.result = {.Status = "completed", .Output = "done"},
                             .ignore_cancel = true,
                             .terminal_observed = true}});
  auto f = Start();
  ASSERT_TRUE(clock_.WaitArmed(2min));
  const std::string waiting = "idle watchdog fired; waiting for the backend to hand over its result";
  // Goes in steps of 1 s and stops at the log line. One long jump could also use up the 30 s the
  // backend has for its handover, and the result would come too late.
  for (Duration t{0}; t < 7min && capture_->Count(waiting) == 0; t += 1s) {
    clock_.Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(Eventually([&] { return capture_->Count(waiting) == 1; }));
  b.Release();
  auto out = f.get();
  EXPECT_EQ(out.result.Status, "completed");
  EXPECT_EQ(out.result.Output, "done");
  // No trace of the watchdog may be left in a result the backend had already reached.
  EXPECT_EQ(out.result.Error, "");
}

// ---- no thread to be had ----

// A run that nobody would watch or drain is stopped at once and fails with
// why, rather than hanging on a backend that never ends by itself.
TEST_F(BackendRunTest, NoThreadForTheWatchdogOrTheRelayFailsTheRunAtOnce) {
  // The watchdog thread is asked for before the relay thread: with 0 let through the first is
  // refused, with 1 the second.
  struct Case {
    const char* name;
    std::int64_t threads;  // let through before the refusal
    std::string error;
  } cases[] = {
      {"no watchdog", 0, "start idle watchdog: start thread: Resource temporarily unavailable"},
      {"no relay", 1, "start task message relay: start thread: Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d_->cfg.AgentIdleWatchdog = 4min;
    auto& b = Backend({FakeRun{.hold = true}});
    // Lives outside the block so that the limit is lifted before the clean-up below.
    task::backendRunOutcome out;
    {
      ScopedThreadLimit limit(c.threads);
      auto f = Start();
      // Waits with a bound before get(), which would otherwise block forever on a hanging run.
      ASSERT_EQ(f.wait_for(kelm::test::kHangGuard), std::future_status::ready) << "the run hung";
      out = f.get();
      // Just one refusal: after it the run gives up and asks for no more threads.
      EXPECT_EQ(limit.Refused(), 1);
    }
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Message(), c.error);
    // The held run saw its context end: it was stopped, not left running.
    b.WaitDone();
    d_->agentRunWorkers.Wait();
    EXPECT_EQ(d_->runningTasks.load(), 0);
    EXPECT_EQ(Posts(), 0u);
  }
}

// Without a flush worker or a pin worker the run still goes on: its
// messages leave from the drain worker, between messages and at the end,
// and the session goes unpinned.
TEST_F(BackendRunTest, NoThreadForTheFlusherOrThePinStillRelaysEveryMessage) {
  server_.Route("POST", std::string(kMessagesPath), FakeResponse::Json(200, "{}"));
  d_->cfg.AgentIdleWatchdog = 4min;
  auto& b = Backend({FakeRun{.hold = true}});
  // Optional, so that the limit can be lifted in the middle of the test.
  std::optional<ScopedThreadLimit> limit;
  limit.emplace(2);  // the watchdog and the relay; not the flusher, not the pin
  auto f = Start();
  ASSERT_TRUE(b.Push(Text("first")));
  ASSERT_TRUE(WaitPosts(1)) << "the first record still leaves at once";
  ASSERT_TRUE(b.Push(SessionStatus("s1")));
  ASSERT_TRUE(b.Push(Text("last")));
  ASSERT_TRUE(Eventually([&] { return capture_->Count("no thread to pin the session; not pinned") == 1; }));
  b.Release();
  auto out = f.get();
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.result.Status, "completed");
  // The flusher and the pin worker were each refused once.
  EXPECT_EQ(limit->Refused(), 2);
  limit.reset();
  std::vector<std::string> contents;
  for (const auto& r : Records()) contents.push_back(r.at("content"));
  // The clock did not move in this test, so no tick can have sent "last".
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(capture_->Count("no thread for the task message flusher; flushing between messages"), 1u);
  EXPECT_TRUE(server_.RequestsTo(kSessionPath).empty());
  d_->agentRunWorkers.Wait();
}

// ---- the watchdog on its own ----

TEST(IdleWatchdogTickInterval, HalfTheSmallerLimitAtMost300s) {
  struct Case {
    // 2h halves to 1h and is capped at 300 s, while 10min halves to exactly the cap. A tool limit
    // of 3min is below 2h and gives 90 s. With 1ns the half is zero, so the base stays.
    Duration idle, tool, want;
  } cases[] = {
      {2h, 2h, 300s}, {10min, 2h, 300s}, {4min, 2h, 120s}, {2h, 3min, 90s}, {2h, 0s, 300s}, {1ns, 0s, 1ns},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(task::idleWatchdogTickInterval(c.idle, c.tool), c.want)
        << FormatDuration(c.idle) << " " << FormatDuration(c.tool);
  }
}

// Fixture for the watchdog alone: Run plays the parts of the run around it (activity time, tool
// count, queue, cancellation), so no backend takes part.
class IdleWatchdogTest : public testing::DaemonEnvTest {
 protected:
  IdleWatchdogTest() {
    Config cfg;
    cfg.ServerBaseURL = "http://127.0.0.1:1";
    d_ = New(cfg, Logger(capture_), clock_);
  }

  // What the watchdog finds at each check. tools is the number of open tool calls, terminal
  // whether a final result was seen, and queued puts one unread message into the queue.
  struct Setup {
    Duration idle = 4min, tool = 2h;
    int32_t tools = 0;
    std::function<bool()> interrupt;  // empty: not offered
    bool terminal = false;
    bool queued = false;
  };
  struct Outcome {
    bool fired = false;
    // Means something only when fired is true; otherwise no time of cancellation was recorded.
    Duration at{0};  // when the run was cancelled, from the start
    int64_t limit = 0;
  };

  // Runs the watchdog tick by tick for at most horizon of clock time.
  // settled, when given, tells that a tick's work after the tool count is
  // done, so the next tick does not overtake it.
  Outcome Run(const Setup& s, Duration horizon, const std::function<bool()>& settled = {}) {
    // Activity is set once, to the present, and not renewed, so the quiet time is simply the clock
    // time since the start.
    std::atomic<int64_t> last{clock_.Now().time_since_epoch().count()};
    std::atomic<bool> fired{false};
    // Starts as the idle limit; the watchdog stores the tool limit here when that is the one that
    // expired.
    std::atomic<int64_t> limit{s.idle.count()};
    std::atomic<int> looks{0};
    std::atomic<bool> cancelled{false};
    Chan<Message> queue(4);
    if (s.queued) queue.try_send(Text("waiting"));
    auto [ctx, cancel] = WithCancel(Background());
    TimePoint start = clock_.Now();
    TimePoint cancelledAt{};
    Duration tick = task::idleWatchdogTickInterval(s.idle, s.tool);
    // Earlier rounds may have armed tickers of the same length, so the wait below is for one more
    // than now.
    std::size_t tickers = clock_.Armed(tick);
    auto w = std::async(std::launch::async, [&, c = ctx] {
      d_->runIdleWatchdog(
          c, s.idle, s.tool, last, [&] { return ++looks, s.tools; }, fired, limit,
          [&] {
            // Written before the flag and read only after w.get(), which waits for this thread, so
            // the plain variable needs no lock.
            cancelledAt = clock_.Now();
            cancelled = true;
          },
          queue, s.interrupt, [&] { return s.terminal; }, Logger(capture_));
    });
    EXPECT_TRUE(clock_.WaitArmed(tick, tickers + 1));
    for (Duration t{0}; t < horizon && w.wait_for(0s) != std::future_status::ready; t += tick) {
      // Read before the advance, so that a look caused by this very tick is seen as a new one.
      int before = looks.load();
      clock_.Advance(tick);
      // Each tick looks at the tool count first; the watchdog may also
      // have ended (fired, or seen a terminal result) on the tick before.
      EXPECT_TRUE(Eventually([&] {
        return looks.load() > before || w.wait_for(0s) == std::future_status::ready;
      }));
      if (settled) {
        EXPECT_TRUE(Eventually(settled));
      }
    }
    // A watchdog that did not fire ends only with its context. The thread uses locals of this
    // function by reference, so it has to be joined before the return.
    cancel();
    w.get();
    // The run is cancelled exactly when the watchdog reports that it fired.
    EXPECT_EQ(cancelled.load(), fired.load());
    return Outcome{fired.load(), cancelledAt - start, limit.load()};
  }

  CountingClock clock_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d_;
};

TEST_F(IdleWatchdogTest, FiresOnlyForAQuietRunWithAnEmptyQueue) {
  // A limit of 4min is checked every 2 min, so the stop is due at 4min. With an open tool the
  // 30min tool limit replaces the 2h idle limit, and a tool limit of 0 leaves an open tool alone.
  // Unread messages or a terminal result also prevent the stop.
  struct Case {
    std::string name;
    Setup setup;
    bool fires;
    Duration at;
    Duration limit;
  } cases[] = {
      {"idle limit", {.idle = 4min}, true, 4min, 4min},
      {"open tool without a tool limit", {.idle = 4min, .tool = 0s, .tools = 1}, false, 0s, 4min},
      {"open tool with a tool limit", {.idle = 2h, .tool = 30min, .tools = 1}, true, 30min, 30min},
      {"messages still queued", {.idle = 4min, .queued = true}, false, 0s, 4min},
      {"terminal result observed", {.idle = 4min, .terminal = true}, false, 0s, 4min},
      {"interrupt that stops nothing", {.idle = 2h, .tool = 30min, .tools = 1, .interrupt = [] { return false; }},
       true, 30min, 30min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    // 10h is far beyond every limit here: at a check every 2 min it makes 300 checks that must
    // leave the run alone.
    Outcome o = Run(c.setup, 10h);
    EXPECT_EQ(o.fired, c.fires);
    // Stopped between the limit and one check interval later.
    if (c.fires) {
      EXPECT_GE(o.at, c.at);
      EXPECT_LE(o.at, c.at + task::idleWatchdogTickInterval(c.setup.idle, c.setup.tool));
    }
    EXPECT_EQ(o.limit, c.limit.count());
    EXPECT_EQ(capture_->Count("idle watchdog firing: no agent activity, force-stopping run"), c.fires ? 1u : 0u);
    if (c.fires) {
      auto rec = capture_->Find("idle watchdog firing: no agent activity, force-stopping run");
      EXPECT_EQ(rec->Find("tool_in_flight")->Text(), c.setup.tools > 0 ? "true" : "false");
      EXPECT_EQ(rec->Find("threshold")->Text(), FormatDuration(c.limit));
    }
  }
}

TEST_F(IdleWatchdogTest, StoppingBackgroundToolsGrantsAFullLimit) {
  std::atomic<int> interrupts{0};
  // The first call reports that background tools were stopped, which buys time. The second reports
  // that nothing was stopped, so the watchdog has to fire.
  Setup s{.idle = 2h, .tool = 30min, .tools = 1, .interrupt = [&] { return ++interrupts == 1; }};
  const std::string stopped = "tool watchdog stopped background tools; waiting for agent result";
  // The log line follows the call of interrupt within the same check. Waiting for it keeps the
  // next tick from arriving in between; before the first call the line must be absent.
  Outcome o = Run(s, 10h, [&] { return capture_->Count(stopped) == (interrupts.load() >= 1 ? 1u : 0u); });
  EXPECT_TRUE(o.fired);
  // The stop at the first expiry (30 min) grants a whole new limit: the
  // run is cut at 60 min (or one 15 min check later), not before.
  EXPECT_GE(o.at, 60min);
  EXPECT_LE(o.at, 75min);
  EXPECT_EQ(interrupts.load(), 2);
  EXPECT_EQ(capture_->Count("tool watchdog stopped background tools; waiting for agent result"), 1u);
}

// ---- helpers ----

TEST(MergeUsage, SumsModelsPresentInBoth) {
  using U = agent::TokenUsage;
  std::map<std::string, U> a = {{"m1", U{.InputTokens = 10, .CostUSDTicks = 3}}};
  std::map<std::string, U> b = {{"m1", U{.InputTokens = 5, .OutputTokens = 1, .CacheReadTokens = 2,
                                         .CacheWriteTokens = 4, .CostUSDTicks = 7}},
                                {"m2", U{.OutputTokens = 7}}};
  // m1 is in both maps: 10 + 5 input tokens and 3 + 7 ticks. m2 is only in b and comes over as it
  // is.
  auto merged = task::mergeUsage(a, b);
  EXPECT_EQ(merged, (std::map<std::string, U>{
                        {"m1", U{.InputTokens = 15, .OutputTokens = 1, .CacheReadTokens = 2, .CacheWriteTokens = 4,
                                 .CostUSDTicks = 10}},
                        {"m2", U{.OutputTokens = 7}}}));
  // An empty side returns the other map as it is, and two empty ones give an empty map.
  EXPECT_EQ(task::mergeUsage({}, b), b);
  EXPECT_EQ(task::mergeUsage(a, {}), a);
  EXPECT_TRUE(task::mergeUsage({}, {}).empty());
}

TEST(TruncateLog, FlattensTrimsAndCutsAtByteN) {
  // 300 letters are cut to 200 plus the mark, while exactly 200 stay whole, since the limit is
  // inclusive. In the last row only the first byte of a two-byte character is left.
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"a\nb", 200, "a b"},
      {"  \n padded \n", 200, "padded"},
      {std::string(300, 'x'), 200, std::string(200, 'x') + "…"},
      {std::string(200, 'x'), 200, std::string(200, 'x')},
      {"é", 1, "\xc3…"},  // the cut is at the byte, not the character
  };
  for (const auto& c : cases) EXPECT_EQ(task::truncateLog(c.in, c.n), c.want) << c.in;
}

TEST(AnnotateCodexRetiredCompaction, OnlyForCodexAndTheRetiredEndpoint) {
  const std::string failure = "error: remote compact task failed: POST /v1/responses/compact 404";
  // The blanks and the capital letter check that the provider is trimmed and lower-cased before
  // the comparison.
  std::string annotated = task::annotateCodexRetiredCompaction(failure, " Codex ");
  // Only the start and the end of the note are compared, so its middle can be reworded without
  // touching this test.
  EXPECT_TRUE(annotated.starts_with(failure + " [kelm] codex could not compact this conversation"));
  EXPECT_TRUE(annotated.ends_with("continues where it left off once compaction works."));
  // Neither condition is enough by itself: here the provider is wrong, and in the next line the
  // failure is another one.
  EXPECT_EQ(task::annotateCodexRetiredCompaction(failure, "claude"), failure);
  EXPECT_EQ(task::annotateCodexRetiredCompaction("some other failure", "codex"), "some other failure");
}

TEST(WaitCodexRolloutPresent, TrueAtOnceWithoutAHomeAndLastLookWhenTheRunEnds) {
  FakeClock clock;
  EXPECT_TRUE(task::waitCodexRolloutPresent(Background(), "", "s1", clock));
  // With an empty session id the answer comes before the directory is looked at, so it need not
  // exist.
  EXPECT_TRUE(task::waitCodexRolloutPresent(Background(), "/nonexistent", "", clock));
  kelm::test::TempDir home("kelm-codex-home-");
  auto [ctx, cancel] = WithCancel(Background());
  auto f = std::async(std::launch::async,
                      [&, c = ctx] { return task::waitCodexRolloutPresent(c, home.str(), "0199a213-81c0-7800-8aa1-bbab2a035a53", clock); });
  // The ticker has to be waiting before the clock moves, or the two advances would not reach it.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(50ms);
  clock.Advance(50ms);
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  cancel();
  // The last look after the cancellation finds no file either, so the answer is false.
  EXPECT_FALSE(f.get());
  // The ticker was stopped on the way out and left nothing on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// ---- a real backend ----

TEST_F(BackendRunTest, HermesTextIsRelayedAsRecordsFromSeq1) {
  server_.Route("POST", std::string(kMessagesPath), FakeResponse::Json(200, "{}"));
  kelm::test::TempDir dir("kelm-hermes-run-");
  auto exe = kelm::test::InstallFakeAgent(dir.str() + "/bin", "hermes", "acp");
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  using oj = nlohmann::ordered_json;
  // Wraps one update in a session/update notification for the fake agent to send.
  auto update = [](const oj& u) {
    return oj{{"send", {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s1"}, {"update", u}}}}}};
  };
  auto chunk = [&](const std::string& text) {
    return update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
  };
  // The script of the fake agent. session/prompt has no result at its own step: the reply follows
  // the two chunks, so the text arrives while the prompt is still open.
  oj scenario = {
      {{"expect", "initialize"}, {"result", {{"protocolVersion", 1}, {"agentCapabilities", oj::object()}}}},
      {{"expect", "session/new"}, {"result", {{"sessionId", "s1"}}}},
      {{"expect", "session/prompt"}},
      chunk("Hello "),
      chunk("world"),
      {{"reply_to", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}},
      {{"await_eof", true}},
  };
  agent::Config cfg;
  cfg.ExecutablePath = *exe;
  cfg.Env = {{std::string(kelm::test::kFakeAgentScenarioVar), scenario.dump()},
             {std::string(kelm::test::kFakeAgentRecordDirVar), dir.str()}};
  cfg.Logger = Logger(capture_);
  agent::hermesBackend hermes(cfg);
  hermes.timings.quiet = 20ms;
  agent::ExecOptions opts;
  opts.Cwd = dir.str();

  // The real clock here: the backend's own timing is real.
  auto real = New(d_->cfg, Logger(capture_));
  auto out = real->executeAndDrain(Background(), hermes, "do it", Logger(capture_), seq_, opts, "t1", "");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.Status, "completed");
  // The pin may still be under way when the result is out, so the workers are waited for before
  // the requests are counted.
  real->agentRunWorkers.Wait();
  std::string text;
  std::vector<int64_t> seqs;
  for (const auto& r : Records()) {
    seqs.push_back(r["seq"]);
    // With real time the two chunks may come as one record or as two, so the texts are joined
    // before they are compared.
    if (r["type"] == "text") text += r["content"].get<std::string>();
  }
  ASSERT_FALSE(seqs.empty());
  // The numbers must start at 1 and have no gaps, however many records there are.
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i + 1));
  EXPECT_EQ(text, "Hello world");
  EXPECT_EQ(server_.RequestsTo(kSessionPath).size(), 1u);
  if (auto started = capture_->Find("hermes acp started")) {
    // Looks for the whole process group of the logged pid, so a child the agent left behind would
    // fail the test too.
    EXPECT_FALSE(kelm::test::ProcessGroupAlive(static_cast<pid_t>(std::stol(started->Find("pid")->Text()))));
  } else {
    // Without the start line there is no pid to check, and that must not pass unnoticed.
    ADD_FAILURE() << "no start line";
  }
}

}  // namespace
}  // namespace backend_run_test
}  // namespace kelm::daemon
