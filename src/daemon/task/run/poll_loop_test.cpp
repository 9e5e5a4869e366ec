#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/thread_start.h"
#include "daemon/task/run/task_worker.h"
#include "daemon/task/run/task_worker_test_support.h"
#include "support/test_latch.h"

namespace kelm::daemon {
namespace poll_loop_test {
namespace {

using namespace std::chrono_literals;
using kelm::test::FakeResponse;
using kelm::test::RecordedRequest;
using testing::MakeTask;
using testing::TaskDaemonTest;

TEST(DownwardJitterDuration, BoundsAndTinyDurations) {
  for (Duration d : {Duration(0), Duration(1), Duration(11), Duration(-180'000'000'000)}) {
    EXPECT_EQ(task::downwardJitterDuration(d), d) << d.count();
  }
  // 12 ns: lo 1, hi 2; 17 ns: lo 1, hi 2; 18 ns: lo 1, hi 3.
  for (int i = 0; i < 200; ++i) {
    auto d = task::downwardJitterDuration(180s);
    EXPECT_GE(d, 150s);
    EXPECT_LE(d, 165s);
    auto small = task::downwardJitterDuration(Duration(12));
    EXPECT_TRUE(small == Duration(10) || small == Duration(11)) << small.count();
  }
}

std::string TasksJSON(const std::vector<std::string>& ids, const std::string& extra = "") {
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& id : ids) {
    if (id.empty()) {
      tasks.push_back(nullptr);
      continue;
    }
    tasks.push_back({{"id", id}, {"agent_id", "a"}, {"runtime_id", "rt-1"}, {"issue_id", "i-" + id},
                     {"workspace_id", "ws-1"}});
  }
  std::string out = nlohmann::json{{"tasks", tasks}}.dump();
  if (!extra.empty()) out = out.substr(0, out.size() - 1) + "," + extra + "}";
  return out;
}

class PollLoopTest : public TaskDaemonTest {
 protected:
  // n slots; the runner waits at the gate (or until its context ends when
  // honourCancel is set) and records its slot.
  void Setup(int64_t n, bool hostRuntime = true) {
    Build([n](Config& c) { c.MaxConcurrentTasks = n; });
    // Long enough that no watcher poll lands inside a test's windows.
    d->cancelPollInterval = 24h;
    if (hostRuntime) HostRuntime("rt-1");
    server.RouteFunc("POST", "/api/daemon/tasks/claim", [this](const RecordedRequest&) {
      std::lock_guard l(mu);
      FakeResponse answer = answers.empty() ? FakeResponse::Json(200, TasksJSON({})) : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return answer;
    });
    SetRunner([this](const Context& ctx, const Task& t, const std::string&, int slot, const Logger&) {
      gate.Entered(t.ID, slot);
      gate.Wait(t.ID, honourCancel ? &ctx : nullptr);
      return task::taskRunOutcome{};
    });
  }
  void Answer(std::string body) { Answer(FakeResponse::Json(200, std::move(body))); }
  void Answer(FakeResponse response) {
    std::lock_guard l(mu);
    answers.push_back(std::move(response));
  }
  void Start() {
    auto [c, cancel] = WithCancel(Background());
    runCtx = c;
    stop = cancel;
    loop = std::async(std::launch::async, [this, c = c] { return d->pollLoop(c, wakeups); });
  }
  void Stop() {
    gate.OpenAll();
    if (stop) stop();
    if (!loop.valid()) return;
    // The shutdown wait is on the fake clock; task workers end at once
    // with the gate open.
    while (loop.wait_for(5ms) != std::future_status::ready) clock.Advance(1s);
    EXPECT_TRUE(Is(loop.get().error(), ErrCanceled()));
  }
  void TearDown() override {
    Stop();
    TaskDaemonTest::TearDown();
  }
  size_t Claims() const { return Sent("POST", "/api/daemon/tasks/claim").size(); }
  nlohmann::json Claim(size_t i) const {
    return nlohmann::json::parse(Sent("POST", "/api/daemon/tasks/claim").at(i).body);
  }
  bool WaitClaims(size_t n) {
    return Eventually([&] { return Claims() >= n; });
  }
  // The claim worker is asleep for d (the k-th such sleep armed).
  bool Sleeping(Duration dur, size_t k) { return clock.WaitArmed(dur, k); }
  // No further claim shows up within a short real-time window.
  void ExpectNoClaimBeyond(size_t n) {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(Claims(), n);
  }

  std::mutex mu;
  std::vector<FakeResponse> answers;
  testing::RunnerGate gate;
  bool honourCancel = true;
  std::shared_ptr<Chan<taskWakeup>> wakeups = std::make_shared<Chan<taskWakeup>>(kWakeupQueueCapacity);
  Context runCtx = Background();
  CancelFunc stop;
  std::future<Status> loop;
};

TEST_F(PollLoopTest, IdleLoopClaimsOncePerIntervalForAllSlots) {
  Setup(3);
  Start();
  ASSERT_TRUE(WaitClaims(1));
  EXPECT_EQ(Claim(0), nlohmann::json::parse(R"({"daemon_id":"daemon-1","runtime_ids":["rt-1"],"max_tasks":3})"));
  for (size_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(Sleeping(30s, k));
    EXPECT_EQ(clock.PendingTimers(), 1u) << "only the poll sleep is armed";
    clock.Advance(29999ms);
    ExpectNoClaimBeyond(k);
    clock.Advance(1ms);
    ASSERT_TRUE(WaitClaims(k + 1));
  }
}

TEST_F(PollLoopTest, NoSlotsNeverClaim) {
  for (int64_t n : {0, -2}) {
    SCOPED_TRACE(n);
    Setup(n);
    Start();
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(clock.BlockUntil(1));
      clock.Advance(5s);
    }
    ExpectNoClaimBeyond(0);
    Stop();
    stop = nullptr;
    loop = {};
    server.ClearRequests();
  }
}

TEST_F(PollLoopTest, OneTaskBackReturnsTheOtherSlotsAndWaitsTheClaimInterval) {
  Setup(3);
  Answer(TasksJSON({"t1"}));
  Start();
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_EQ(gate.EnteredSlots().at("t1"), 0);
  ASSERT_TRUE(Sleeping(30s, 1));
  clock.Advance(29s);
  ExpectNoClaimBeyond(1);
  clock.Advance(1s);
  ASSERT_TRUE(WaitClaims(2));
  EXPECT_EQ(Claim(1)["max_tasks"], 2) << "the two slots the task did not take came back";
}

// A websocket link that answers every claim request with the next scripted
// body, from a thread of its own.
class WSClaimLink {
 public:
  explicit WSClaimLink(Daemon& d) : d_(d) {}
  ~WSClaimLink() {
    for (auto& t : answering_) t.join();
  }
  void Attach(std::vector<std::string> bodies) {
    bodies_ = std::move(bodies);
    auto gen = d_.wsRPC->attach([this](std::string frame) -> Result<std::shared_ptr<wsOutbound>> {
      auto out = std::make_shared<wsOutbound>();
      out->data = frame;
      out->beginWrite();
      std::string id = nlohmann::json::parse(frame)["payload"]["request_id"];
      std::string body;
      {
        std::lock_guard l(mu_);
        body = bodies_.empty() ? TasksJSON({}) : bodies_.front();
        if (!bodies_.empty()) bodies_.erase(bodies_.begin());
        ++calls_;
        answering_.emplace_back([this, id, body] { d_.wsRPC->deliver(id, {200, body, ""}); });
      }
      return out;
    });
    d_.wsRPC->markRPCV1Supported(gen);
  }
  size_t Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  Daemon& d_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  size_t calls_ = 0;
  std::vector<std::thread> answering_;
};

TEST_F(PollLoopTest, HintedWebsocketClaimWaitsTheJitteredIntervalOrTheHint) {
  struct Case {
    const char* name;
    std::string extra;
    Duration lo, hi;
  };
  const Case cases[] = {
      {"no hint value", R"("claim_poll_hint_supported":true)", 150s, 165s},
      {"hint", R"("claim_poll_hint_supported":true,"next_deferred_task_after_ms":10000)", 10s, 10s},
      {"hint past the interval", R"("claim_poll_hint_supported":true,"next_deferred_task_after_ms":400000)", 150s,
       165s},
      {"huge hint", R"("claim_poll_hint_supported":true,"next_deferred_task_after_ms":9223372036854775807)", 150s,
       165s},
      {"negative hint", R"("claim_poll_hint_supported":true,"next_deferred_task_after_ms":-5)", 150s, 165s},
      {"hints unsupported", R"("next_deferred_task_after_ms":10000)", 30s, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Setup(3);
    WSClaimLink link(*d);
    link.Attach({TasksJSON({"t1"}, c.extra)});
    Start();
    ASSERT_TRUE(gate.WaitEntered(1));
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() >= 2; }));  // the sleep and the watcher's poll
    const Duration slept = clock.AdvanceToNext();
    EXPECT_GE(slept, c.lo);
    EXPECT_LE(slept, c.hi);
    ASSERT_TRUE(Eventually([&] { return link.Calls() == 2; }));
    EXPECT_EQ(Claims(), 0u) << "claims went over the websocket";
    Stop();
    stop = nullptr;
    loop = {};
    gate.Reset();
    ASSERT_TRUE(Eventually([&] { return d.use_count() == 1; }));
    d->wsRPC->attach(nullptr);
  }
}

// A websocket link that writes every claim frame and never answers: the
// test answers, late.
class SilentWSLink {
 public:
  explicit SilentWSLink(Daemon& d) : d_(d) {}
  void Attach() {
    auto gen = d_.wsRPC->attach([this](std::string frame) -> Result<std::shared_ptr<wsOutbound>> {
      auto out = std::make_shared<wsOutbound>();
      out->beginWrite();
      std::lock_guard l(mu_);
      ids_.push_back(nlohmann::json::parse(frame)["payload"]["request_id"]);
      return out;
    });
    d_.wsRPC->markRPCV1Supported(gen);
  }
  size_t Calls() {
    std::lock_guard l(mu_);
    return ids_.size();
  }
  std::string RequestID(size_t i) {
    std::lock_guard l(mu_);
    return ids_.at(i);
  }

 private:
  Daemon& d_;
  std::mutex mu_;
  std::vector<std::string> ids_;
};

TEST_F(PollLoopTest, ALateWebsocketClaimAnswerRunsItsTaskOnAFreeSlotOrFailsIt) {
  struct Case {
    const char* name;
    bool httpClaimFirst;  // the HTTP claim after the hold-off took the only slot
  } cases[] = {
      {"answered 9 s after it went out", false},
      {"answered after the HTTP claim filled the slot", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Setup(1);
    SilentWSLink link(*d);
    link.Attach();
    if (c.httpClaimFirst) Answer(TasksJSON({"t2"}));
    const size_t waits = clock.Armed(7s), sleeps = clock.Armed(30s);
    Start();
    // The call gives up after its 5 s limit and 2 s grace; the hold-off
    // starts and the pass ends empty.
    ASSERT_TRUE(clock.WaitArmed(7s, waits + 1));
    ASSERT_EQ(link.Calls(), 1u);
    clock.Advance(7s);
    ASSERT_TRUE(Sleeping(30s, sleeps + 1));
    if (c.httpClaimFirst) {
      clock.Advance(30s);
      ASSERT_TRUE(gate.WaitEntered(1));
      ASSERT_EQ(Claims(), 1u);
    } else {
      clock.Advance(2s);
    }
    d->wsRPC->deliver(link.RequestID(0), {200, TasksJSON({"t1"}), ""});
    if (!c.httpClaimFirst) {
      ASSERT_TRUE(gate.WaitEntered(1));
      EXPECT_EQ(gate.EnteredSlots(), (std::map<std::string, int>{{"t1", 0}}));
      EXPECT_EQ(capture->Count("task received"), 1u);
    } else {
      ASSERT_TRUE(Eventually([&] { return Sent("POST", "/api/daemon/tasks/t1/fail").size() == 1; }));
      auto failed = nlohmann::json::parse(Sent("POST", "/api/daemon/tasks/t1/fail").at(0).body);
      EXPECT_EQ(failed.value("error", ""), "claim answer arrived after the claim gave up: no task slot was free");
      EXPECT_EQ(failed.value("failure_reason", ""), "timeout");
      EXPECT_EQ(PostPathsOf("t1"), (std::vector<std::string>{"fail"})) << "it never started";
      EXPECT_EQ(gate.EnteredSlots(), (std::map<std::string, int>{{"t2", 0}}));
      auto dropped = capture->Find("task of a late ws claim answer cannot run; failing it");
      ASSERT_TRUE(dropped);
      EXPECT_EQ(dropped->level, LogLevel::kWarn);
      EXPECT_EQ(dropped->Find("task")->Text(), "t1");
    }
    auto late = capture->Find("ws claim answer arrived after the claim gave up; running its tasks on free slots, failing the rest");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->level, LogLevel::kWarn);
    EXPECT_EQ(late->Find("tasks")->Text(), "t1");
    // No second claim of either kind came of the late answer.
    EXPECT_EQ(link.Calls(), 1u);
    EXPECT_EQ(Claims(), c.httpClaimFirst ? 1u : 0u);
    Stop();
    stop = nullptr;
    loop = {};
    gate.Reset();
    ASSERT_TRUE(Eventually([&] { return d.use_count() == 1; }));
    d->wsRPC->attach(nullptr);
    server.ClearRequests();
    capture->Clear();
  }
}

TEST_F(PollLoopTest, ALateWebsocketClaimAnswerWithNoClaimLoopFailsItsTasks) {
  Setup(2);
  SilentWSLink link(*d);
  link.Attach();
  auto claim = std::async(std::launch::async,
                          [&] { return d->claimTasksWSFirst(Background(), "daemon-1", {"rt-1"}, 2); });
  ASSERT_TRUE(clock.WaitArmed(7s, 1));
  clock.Advance(7s);
  auto empty = claim.get();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Tasks.empty());
  // Repeated: the second copy is dropped.
  for (int i = 0; i < 2; ++i) d->wsRPC->deliver(link.RequestID(0), {200, TasksJSON({"t1", "t2"}), ""});
  ASSERT_TRUE(Eventually([&] {
    return Sent("POST", "/api/daemon/tasks/t1/fail").size() == 1 && Sent("POST", "/api/daemon/tasks/t2/fail").size() == 1;
  }));
  for (const std::string id : {"t1", "t2"}) {
    SCOPED_TRACE(id);
    auto failed = nlohmann::json::parse(Sent("POST", "/api/daemon/tasks/" + id + "/fail").at(0).body);
    EXPECT_EQ(failed.value("error", ""), "claim answer arrived after the claim gave up: the daemon is stopping");
    EXPECT_EQ(failed.value("failure_reason", ""), "timeout");
  }
  EXPECT_EQ(capture->Count("task of a late ws claim answer cannot run; failing it"), 2u);
  EXPECT_TRUE(gate.EnteredSlots().empty());
  EXPECT_EQ(Claims(), 0u);
}

// The claim client's own clock, for a stop that comes while a claim answer
// is read. The answer's watchdog reads the time once as it is armed (a
// wait of `watch`), then once at every piece of the body, just before the
// piece is fed to the answer's reader: its first reading after the arming
// tells that the first piece is in.
class AnswerPieceClock : public FakeClock {
 public:
  explicit AnswerPieceClock(Duration watch) : watch_(watch) {}
  std::uint64_t ScheduleAfter(Duration d, std::function<void()> fn) override {
    if (d == watch_) {
      std::lock_guard l(mu_);
      watching_ = true;
    }
    return FakeClock::ScheduleAfter(d, std::move(fn));
  }
  TimePoint Now() override {
    {
      std::lock_guard l(mu_);
      if (watching_) ++pieces_;
    }
    cv_.notify_all();
    return FakeClock::Now();
  }
  bool WaitFirstPiece() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kelm::test::kHangGuard, [&] { return pieces_ > 0; });
  }

 private:
  const Duration watch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool watching_ = false;
  std::size_t pieces_ = 0;
};

TEST_F(PollLoopTest, AStopThatCutsAClaimAnswerStartsNothingAndFailsBackWhatCame) {
  Setup(2);
  AnswerPieceClock answerClock(6s);
  d->client->claimAnswerIdle = 6s;  // apart from the 5 s wait for the answer to begin
  d->client->clock = &answerClock;
  // The claim worker is done with the clock before it goes, on every way out.
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[this] {
    Stop();
    d->client->clock = &RealClock();
  }};
  // t1 comes whole and t2's record begins (its id is in); the server says
  // more is coming and sends nothing more.
  const std::string body = TasksJSON({"t1", "t2"});
  Answer(FakeResponse{.status = 200,
                      .headers = {{"Content-Type", "application/json"},
                                  {"Content-Length", std::to_string(body.size())}},
                      .body = body.substr(0, body.find("\"i-t2\""))});
  Start();
  ASSERT_TRUE(answerClock.WaitFirstPiece());
  Stop();

  ASSERT_TRUE(Eventually([&] {
    return Sent("POST", "/api/daemon/tasks/t1/fail").size() == 1 && Sent("POST", "/api/daemon/tasks/t2/fail").size() == 1;
  }));
  auto t1 = nlohmann::json::parse(Sent("POST", "/api/daemon/tasks/t1/fail").at(0).body);
  EXPECT_EQ(t1.value("error", ""), "claimed task not started: the daemon is stopping");
  EXPECT_EQ(t1.value("failure_reason", ""), "timeout");
  auto t2 = nlohmann::json::parse(Sent("POST", "/api/daemon/tasks/t2/fail").at(0).body);
  EXPECT_TRUE(t2.value("error", "").starts_with("claimed task could not be taken: claim answer cut short: "))
      << t2.value("error", "");
  EXPECT_EQ(t2.value("failure_reason", ""), "task_unreadable");
  // Neither ever started.
  EXPECT_EQ(PostPathsOf("t1"), (std::vector<std::string>{"fail"}));
  EXPECT_EQ(PostPathsOf("t2"), (std::vector<std::string>{"fail"}));
  EXPECT_TRUE(gate.EnteredSlots().empty());
  EXPECT_EQ(capture->Count("task received"), 0u);
  auto notStarted = capture->Find("claimed task not started; failing it");
  ASSERT_TRUE(notStarted);
  EXPECT_EQ(notStarted->level, LogLevel::kWarn);
  EXPECT_EQ(notStarted->Find("task")->Text(), "t1");
  EXPECT_EQ(notStarted->Find("reason")->Text(), "the daemon is stopping");
  auto untaken = capture->Find("claimed task could not be taken; failing it");
  ASSERT_TRUE(untaken);
  EXPECT_EQ(untaken->Find("task")->Text(), "t2");
  EXPECT_EQ(Claims(), 1u);
}

// A claim in flight that gives nothing back whatever its context says (a
// request stuck in a transport that does not see the cancellation): the
// websocket link's send of the claim frame blocks until the test lets it
// go. The stop still ends within its bound, leaving the claim worker
// behind, which lets go of the daemon once the claim comes back.
TEST_F(PollLoopTest, AStopEndsWithinItsBoundWhateverTheClaimInFlightDoes) {
  Setup(1);
  kelm::test::Latch sending(1);
  kelm::test::Latch release(1);
  struct Release {
    kelm::test::Latch& l;
    ~Release() {
      if (!l.try_wait()) l.count_down();
    }
  } releaseOnExit{release};
  const uint64_t gen = d->wsRPC->attach([&](std::string) -> Result<std::shared_ptr<wsOutbound>> {
    sending.count_down();
    release.wait();
    return Fail(errWSRPCNoActiveConnection());
  });
  d->wsRPC->markRPCV1Supported(gen);
  Start();
  ASSERT_TRUE(Eventually([&] { return sending.try_wait(); }));

  stop();
  // Every wait of the way out is on the fake clock: time goes on until the
  // loop returns (or the hang guard gives up on it).
  const auto giveUp = std::chrono::steady_clock::now() + kelm::test::kHangGuard;
  while (loop.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < giveUp) {
    clock.Advance(1s);
  }
  ASSERT_EQ(loop.wait_for(0s), std::future_status::ready) << "the stop waited for the claim in flight";
  EXPECT_TRUE(Is(loop.get().error(), ErrCanceled()));
  auto left = capture->Find("claim worker did not stop; not waiting for it");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->level, LogLevel::kWarn);
  EXPECT_EQ(Claims(), 0u);

  release.count_down();
  EXPECT_TRUE(Eventually([&] { return d.use_count() == 1; })) << "the claim worker kept the daemon";
  EXPECT_EQ(capture->Count("batch claim failed"), 0u);
  d->wsRPC->attach(nullptr);
}

// The late answers that come once the claim loop has ended: their fail
// reports are waited for on the daemon's way out, and what comes once that
// wait has begun is logged, task by task.
TEST_F(PollLoopTest, TheWayOutWaitsForTheFailReportsOfLateClaimAnswersAndLogsWhatComesAfter) {
  struct Case {
    const char* name;
    bool serverAnswers;  // the held fail report is answered before the wait runs out
  } cases[] = {{"the report goes out", true}, {"the server never answers", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Setup(1);
    kelm::test::Latch answer(1);
    // Declared before the release below, so that on every way out the
    // server lets the report go before the way out's wait is waited for.
    std::future<bool> wayOut;
    struct Release {
      kelm::test::Latch& l;
      ~Release() {
        if (!l.try_wait()) l.count_down();
      }
    } release{answer};
    server.RouteFunc("POST", "/api/daemon/tasks/t1/fail", [&answer](const RecordedRequest&) {
      answer.wait();
      return FakeResponse::Json(200, "{}");
    });
    // No claim loop runs (it has ended, or never began).
    d->acceptLateClaimAnswer({200, TasksJSON({"t1"}), ""});
    ASSERT_TRUE(server.WaitForRequests(1));
    ASSERT_EQ(Sent("POST", "/api/daemon/tasks/t1/fail").size(), 1u);

    const size_t waits = clock.Armed(30s);
    wayOut = std::async(std::launch::async, [&] { return d->waitForLateClaimReports(); });
    ASSERT_TRUE(clock.WaitArmed(30s, waits + 1));
    EXPECT_EQ(wayOut.wait_for(0s), std::future_status::timeout) << "the report is still under way";

    // From now on nothing is reported: the tasks are named in the log.
    d->acceptLateClaimAnswer({200, TasksJSON({"t3", "t4"}), ""});
    std::vector<std::string> left;
    for (const auto& r : capture->Records()) {
      if (r.message != "task of a late ws claim answer left dispatched: the daemon is exiting") continue;
      EXPECT_EQ(r.level, LogLevel::kWarn);
      EXPECT_EQ(r.Find("runtime_id")->Text(), "rt-1");
      left.push_back(r.Find("task")->Text());
    }
    EXPECT_EQ(left, (std::vector<std::string>{"t3", "t4"}));

    if (c.serverAnswers) {
      answer.count_down();
      ASSERT_EQ(wayOut.wait_for(kelm::test::kHangGuard), std::future_status::ready);
      EXPECT_TRUE(wayOut.get());
      EXPECT_EQ(capture->Count("timed out waiting for the fail reports of late ws claim answers"), 0u);
    } else {
      clock.Advance(30s);
      ASSERT_EQ(wayOut.wait_for(kelm::test::kHangGuard), std::future_status::ready);
      EXPECT_FALSE(wayOut.get());
      auto timedOut = capture->Find("timed out waiting for the fail reports of late ws claim answers");
      ASSERT_TRUE(timedOut);
      EXPECT_EQ(timedOut->level, LogLevel::kWarn);
      answer.count_down();
    }
    auto failed = nlohmann::json::parse(Sent("POST", "/api/daemon/tasks/t1/fail").at(0).body);
    EXPECT_EQ(failed.value("error", ""), "claim answer arrived after the claim gave up: the daemon is stopping");
    EXPECT_EQ(failed.value("failure_reason", ""), "timeout");
    for (const std::string id : {"t3", "t4"}) EXPECT_TRUE(PostPathsOf(id).empty()) << id;
    // The report's thread lets go of the daemon once it is answered.
    ASSERT_TRUE(Eventually([&] { return d.use_count() == 1; }));
    server.ClearRequests();
    capture->Clear();
  }
}

TEST_F(PollLoopTest, FullSlotsStartOnlyNOnDistinctSlotsAndAnEndingTaskTriggersTheNextClaim) {
  Setup(2);
  Answer(TasksJSON({"t1", "t2", "t3"}));
  Answer(TasksJSON({"t4"}));
  Start();
  ASSERT_TRUE(gate.WaitEntered(2));
  auto slots = gate.EnteredSlots();
  EXPECT_EQ(slots, (std::map<std::string, int>{{"t1", 0}, {"t2", 1}}));
  EXPECT_EQ(d->activeTasks.load(), 2);
  // With every slot taken, the worker waits for one (no claim), however
  // long that takes.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() >= 3; }));
    clock.Advance(5s);
  }
  ExpectNoClaimBeyond(1);
  // The end of a task gives its slot back and pokes: the next claim comes
  // at once, for that one slot, and its task runs on the freed slot.
  gate.Open("t2");
  ASSERT_TRUE(WaitClaims(2));
  EXPECT_EQ(Claim(1)["max_tasks"], 1);
  ASSERT_TRUE(gate.WaitEntered(3));
  EXPECT_EQ(gate.EnteredSlots().at("t4"), 1);
  EXPECT_EQ(capture->Count("task received"), 3u);
}

TEST_F(PollLoopTest, AnAbsentEntryEndsTheList) {
  Setup(3);
  Answer(TasksJSON({"t1", "", "t3"}));
  Start();
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_TRUE(Sleeping(30s, 1));
  EXPECT_EQ(gate.EnteredSlots().size(), 1u);
  EXPECT_EQ(d->activeTasks.load(), 1);
}

TEST_F(PollLoopTest, TasksThatCannotBeTakenAreFailedAloneAndTheOthersRun) {
  Setup(4);
  // One task's message alone is past what a claim answer may hold (the
  // websocket's message limit, lowered here so that the test does not move
  // 64 MiB), another does not decode; both sit between tasks that are fine.
  d->client->claimAnswerLimit = 4096;
  nlohmann::json tasks = nlohmann::json::parse(TasksJSON({"t1", "t3"}))["tasks"];
  nlohmann::json oversized = {{"id", "t2"},           {"agent_id", "a"},         {"runtime_id", "rt-1"},
                              {"issue_id", "i-t2"},   {"workspace_id", "ws-1"},
                              {"chat_message", std::string(10000, 'm')}};
  nlohmann::json undecodable = {{"id", "t4"}, {"agent_id", "a"}, {"runtime_id", "rt-1"}, {"issue_id", "i-t4"},
                                {"workspace_id", "ws-1"}, {"issue_status", 5}};
  Answer(nlohmann::json{{"tasks", {tasks[0], oversized, tasks[1], undecodable}}}.dump());
  Start();
  ASSERT_TRUE(gate.WaitEntered(2));
  EXPECT_EQ(gate.EnteredSlots(), (std::map<std::string, int>{{"t1", 0}, {"t3", 1}}));
  ASSERT_TRUE(Eventually([&] { return Sent("POST", "/api/daemon/tasks/t2/fail").size() == 1 &&
                                      Sent("POST", "/api/daemon/tasks/t4/fail").size() == 1; }));
  struct Want {
    std::string task, error;
  } wants[] = {
      {"t2", "claimed task could not be taken: task record of "},
      {"t4", "claimed task could not be taken: decode task: "},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.task);
    auto body = nlohmann::json::parse(Sent("POST", "/api/daemon/tasks/" + w.task + "/fail").at(0).body);
    EXPECT_TRUE(body.value("error", "").starts_with(w.error)) << body.value("error", "");
    EXPECT_EQ(body.value("failure_reason", ""), "task_unreadable");
    // Nothing else was sent for it: it never started.
    EXPECT_EQ(PostPathsOf(w.task), (std::vector<std::string>{"fail"}));
  }
  EXPECT_EQ(capture->Count("claimed task could not be taken; failing it"), 2u);
  EXPECT_EQ(capture->Count("batch claim failed"), 0u);
  // The server gave as many tasks as were asked for: the next claim comes
  // at once, for the two slots the failed tasks left free.
  ASSERT_TRUE(WaitClaims(2));
  EXPECT_EQ(Claim(1)["max_tasks"], 2);
}

TEST_F(PollLoopTest, AClaimAnswerCutShortRunsTheTasksThatCameAndFailsTheOneItCut) {
  Setup(3);
  // The connection drops inside the second task's record, after its id.
  const std::string body = TasksJSON({"t1", "t2"});
  FakeResponse cut = FakeResponse::Json(200, body);
  cut.drop_after = body.find("\"i-t2\"");
  Answer(cut);
  Start();
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_EQ(gate.EnteredSlots(), (std::map<std::string, int>{{"t1", 0}}));
  ASSERT_TRUE(Eventually([&] { return Sent("POST", "/api/daemon/tasks/t2/fail").size() == 1; }));
  auto failed = nlohmann::json::parse(Sent("POST", "/api/daemon/tasks/t2/fail").at(0).body);
  EXPECT_TRUE(failed.value("error", "").starts_with("claimed task could not be taken: claim answer cut short: "))
      << failed.value("error", "");
  EXPECT_EQ(failed.value("failure_reason", ""), "task_unreadable");
  EXPECT_EQ(PostPathsOf("t2"), (std::vector<std::string>{"fail"}));
  EXPECT_EQ(capture->Count("batch claim answer cut short; taking the tasks read before the cut"), 1u);
  EXPECT_EQ(capture->Count("batch claim failed"), 0u);
}

TEST_F(PollLoopTest, WakeupsAndRuntimeChangesEndTheSleep) {
  Setup(1, /*hostRuntime=*/false);
  Start();
  // No runtime: nothing is claimed, however long.
  ASSERT_TRUE(Sleeping(30s, 1));
  clock.Advance(30s);
  ASSERT_TRUE(Sleeping(30s, 2));
  ExpectNoClaimBeyond(0);
  HostRuntime("rt-1");
  d->runtimeSet->notify();
  ASSERT_TRUE(WaitClaims(1));
  ASSERT_TRUE(Sleeping(30s, 3));
  ASSERT_TRUE(wakeups->try_send(taskWakeup{"rt-1"}));
  ASSERT_TRUE(WaitClaims(2));
}

TEST_F(PollLoopTest, RefusedBarrierGivesTheSlotsBack) {
  Setup(2);
  {
    std::lock_guard l(d->claimMu);
    d->pauseClaims = true;
  }
  Start();
  ASSERT_TRUE(Sleeping(30s, 1));
  ExpectNoClaimBeyond(0);
  {
    std::lock_guard l(d->claimMu);
    d->pauseClaims = false;
  }
  clock.Advance(30s);
  ASSERT_TRUE(WaitClaims(1));
  EXPECT_EQ(Claim(0)["max_tasks"], 2);
  ASSERT_TRUE(Sleeping(30s, 2));  // the claim is over
  std::lock_guard l(d->claimMu);
  EXPECT_EQ(d->claimsInFlight, 0);
}

// ---- no thread to be had ----

// The task limit of the process is used up: no task worker and no fail
// reporter can be made. Every task of the answer is failed back from the
// claim worker's own thread, the slots come back, no claim follows at once,
// and once threads can be made again the next task runs to its end.
TEST_F(PollLoopTest, TasksWhoseWorkerCannotStartAreFailedBackAndTheLoopGoesOn) {
  Setup(3);
  SetRunner([this](const Context&, const Task& t, const std::string&, int slot, const Logger&) {
    gate.Entered(t.ID, slot);
    task::taskRunOutcome out;
    out.result.Status = "completed";
    out.result.Comment = "done";
    return out;
  });
  Answer(TasksJSON({"t1", "t2", "t3"}));
  Answer(TasksJSON({"t4"}));
  // The report's time limits need the clock's timer thread.
  ASSERT_TRUE(StartRealClock().has_value());
  std::optional<ScopedThreadLimit> limit;
  limit.emplace(1);  // the claim worker's thread, and nothing after it
  Start();
  for (const std::string id : {"t1", "t2", "t3"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(Eventually([&] { return Sent("POST", "/api/daemon/tasks/" + id + "/fail").size() == 1; }));
    auto failed = nlohmann::json::parse(Sent("POST", "/api/daemon/tasks/" + id + "/fail").at(0).body);
    EXPECT_EQ(failed.value("error", ""), "claimed task not started: start thread: Resource temporarily unavailable");
    EXPECT_EQ(failed.value("failure_reason", ""), "timeout");
    EXPECT_EQ(PostPathsOf(id), (std::vector<std::string>{"fail"})) << "it never started";
  }
  // Three workers and their three reporters were refused; the reports went
  // out through the queue and left nothing in it.
  EXPECT_EQ(limit->Refused(), 6);
  EXPECT_EQ(capture->Count("claimed task worker could not start; failing it"), 3u);
  EXPECT_EQ(capture->Count("no thread for the fail report; sending it once on the thread at hand"), 3u);
  EXPECT_TRUE(Eventually([&] { return d->terminalReports->list().entries.empty(); }));
  EXPECT_EQ(d->activeTasks.load(), 0);
  EXPECT_TRUE(gate.EnteredSlots().empty());

  // Not claimed again at once: the next claim waits for the interval.
  ASSERT_TRUE(Sleeping(30s, 1));
  ExpectNoClaimBeyond(1);
  limit.reset();
  clock.Advance(30s);
  ASSERT_TRUE(WaitClaims(2));
  EXPECT_EQ(Claim(1)["max_tasks"], 3) << "every slot came back";
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_TRUE(Eventually([&] { return Sent("POST", "/api/daemon/tasks/t4/complete").size() == 1; }));
  EXPECT_EQ(gate.EnteredSlots().count("t4"), 1u);
  ASSERT_TRUE(Eventually([&] { return d->activeTasks.load() == 0; }));
}

// The fail report made on the thread at hand gets one attempt; when the
// server does not take it, it stays queued and the replay delivers it.
TEST_F(PollLoopTest, AFailBackWithoutAThreadThatTheServerRefusesStaysQueuedForTheReplay) {
  Setup(1);
  std::atomic<int> failCalls{0};
  server.RouteFunc("POST", "/api/daemon/tasks/t1/fail", [&](const RecordedRequest&) {
    if (failCalls.fetch_add(1) == 0) return FakeResponse::Json(503, R"({"error":"busy"})");
    return FakeResponse::Json(200, "{}");
  });
  Answer(TasksJSON({"t1"}));
  {
    ASSERT_TRUE(StartRealClock().has_value());  // the report's time limits
    ScopedThreadLimit limit(1);
    Start();
    ASSERT_TRUE(Eventually([&] { return capture->Count("fail task callback failed") == 1; }));
    EXPECT_EQ(failCalls.load(), 1) << "one attempt, no retries on the claiming thread";
    auto queued = d->terminalReports->list().entries;
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].report.taskID, "t1");
    EXPECT_EQ(queued[0].report.errorMessage,
              "claimed task not started: start thread: Resource temporarily unavailable");
  }
  auto replayed = d->replayPendingTerminalReports(Background());
  EXPECT_EQ(replayed.delivered, 1);
  EXPECT_EQ(replayed.remaining, 0);
  EXPECT_EQ(failCalls.load(), 2);
  EXPECT_TRUE(d->terminalReports->list().entries.empty());
}

TEST_F(PollLoopTest, NoThreadForTheClaimWorkerEndsTheLoopWithTheError) {
  Setup(2);
  {
    ScopedThreadLimit none(0);
    Start();
    ASSERT_EQ(loop.wait_for(kelm::test::kHangGuard), std::future_status::ready);
  }
  auto st = loop.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "start claim worker: start thread: Resource temporarily unavailable");
  EXPECT_EQ(capture->Count("claim worker could not start; no task can be claimed"), 1u);
  EXPECT_EQ(Claims(), 0u);
  // A late answer now finds no claim loop, and is failed back.
  d->acceptLateClaimAnswer({200, TasksJSON({"t1"}), ""});
  ASSERT_TRUE(Eventually([&] { return Sent("POST", "/api/daemon/tasks/t1/fail").size() == 1; }));
}

// A late answer that finds no claim loop and no thread: the connection's
// own thread fails its tasks, and the way out has nothing left to wait for.
TEST_F(PollLoopTest, ALateClaimAnswerWithoutAThreadIsFailedOnTheConnectionsThread) {
  Setup(1);
  {
    ScopedThreadLimit none(0);
    d->acceptLateClaimAnswer({200, TasksJSON({"t1", "t2"}), ""});
    EXPECT_EQ(none.Refused(), 3) << "the settling thread and both reporters";
  }
  // Done by the time the call returned.
  for (const std::string id : {"t1", "t2"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Sent("POST", "/api/daemon/tasks/" + id + "/fail").size(), 1u);
    auto failed = nlohmann::json::parse(Sent("POST", "/api/daemon/tasks/" + id + "/fail").at(0).body);
    EXPECT_EQ(failed.value("error", ""), "claim answer arrived after the claim gave up: the daemon is stopping");
  }
  EXPECT_TRUE(d->waitForLateClaimReports());
  EXPECT_EQ(capture->Count("no thread to fail back a late ws claim answer; failing it on the connection's thread"), 1u);
}

TEST_F(PollLoopTest, ShutdownWaitsAtMostThirtySecondsForRunningTasks) {
  Setup(1);
  honourCancel = false;  // the runner keeps going after the shutdown
  Answer(TasksJSON({"t1"}));
  Start();
  ASSERT_TRUE(gate.WaitEntered(1));
  const size_t deadlines = clock.Armed(30s);
  stop();
  ASSERT_TRUE(clock.WaitArmed(30s, deadlines + 1));
  auto stopping = capture->Find("poll loop stopping, waiting for in-flight tasks");
  ASSERT_TRUE(stopping);
  ASSERT_NE(stopping->Find("max_wait"), nullptr);
  EXPECT_EQ(stopping->Find("max_wait")->Text(), "30s");
  clock.Advance(29999ms);
  EXPECT_EQ(loop.wait_for(30ms), std::future_status::timeout);
  clock.Advance(1ms);
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(capture->Count("timed out waiting for in-flight tasks"), 1u);
  EXPECT_EQ(d->activeTasks.load(), 1) << "the task worker is still running";
  gate.OpenAll();  // TearDown waits for the worker to let go of the daemon
}

}  // namespace
}  // namespace poll_loop_test
}  // namespace kelm::daemon
