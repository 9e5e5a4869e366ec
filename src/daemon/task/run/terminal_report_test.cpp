/*
 * Checks how a finished task's outcome reaches the server: which reason code a run error turns
 * into, and how a report is delivered, retried, stored and left for replay. The delivery tests run
 * a Daemon against a fake HTTP server and a fake clock. A delivery that has to wait runs on its
 * own thread, while the test waits until timers are pending and then advances the clock.
 * Afterwards the tests look at the requests the server recorded, the pending file in the report
 * directory and the wake-up queue.
 */
#include "daemon/task/run/terminal_report.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/api/api_errors.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/execenv/openclaw/openclaw_config.h"
#include "daemon/task/prep/task_identity.h"
#include "daemon/test_env.h"
#include "platform/fs.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace terminal_report_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::terminalReportFileName;
using task::terminalTaskReport;

// Members not set here keep their defaults, so a test gets a failure or an invalid report by
// changing kind alone, or a blank task id by passing spaces.
terminalTaskReport Completion(std::string id, std::string output = "done") {
  terminalTaskReport r;
  r.kind = task::kTerminalReportComplete;
  r.taskID = std::move(id);
  r.output = std::move(output);
  return r;
}

// Each sentinel is wrapped twice, as a failing run would wrap it, so a match on the outermost
// error alone would not pass. An error without a sentinel is classified by its text: "upstream
// 503" becomes a provider server error.
TEST(TaskRunFailureReason, SentinelsThroughWrappingThenTheClassifier) {
  auto twice = [](Error e) { return Wrap(Wrap(std::move(e), "prepare task"), "run task"); };
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {twice(task::errInvalidTaskIdentity()), "invalid_task_identity"},
      {twice(task::errTaskPreparationTimedOut()), "timeout"},
      {twice(task::errSkillBundleUnavailable()), "skill_bundle_unavailable"},
      {twice(execenv::ErrOpenclawCLITimeout()), "runtime_cli_timeout"},
      {twice(Error::Make<task::environmentSetupError>(Errorf("prepare execution environment: disk full"))),
       "environment_prepare_failed"},
      // The first rule wins over a later one in the same chain.
      {Join({Error::Make<task::environmentSetupError>(Errorf("x")), task::errSkillBundleUnavailable()}),
       "skill_bundle_unavailable"},
      // Same texts without the sentinels are only text.
      {twice(Errorf("task preparation timed out")), "agent_error.unknown"},
      {twice(Errorf("upstream 503")), "agent_error.provider_server_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(task::taskRunFailureReason(c.err), c.want) << c.err.Message();
  // The setup error reads as its cause and unwraps to it.
  Error cause = Errorf("reuse execution environment: gone");
  Error setup = Error::Make<task::environmentSetupError>(cause);
  EXPECT_EQ(setup.Message(), cause.Message());
  EXPECT_TRUE(Is(setup, cause));
  Error kept = Error::Make<task::worktreePreservedError>(cause);
  EXPECT_EQ(kept.Message(), cause.Message());
  EXPECT_TRUE(Is(kept, cause));
}

class TerminalReportDeliveryTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    // Retry pauses run on the fake clock.
    previous_ = setRetrySleep([this](const Context& ctx, Duration d) { return Sleep(ctx, d, clock_); });
  }
  // The installed sleep captures this fixture and its clock, so it has to be replaced before they
  // are destroyed.
  void TearDown() override { setRetrySleep(previous_); }

  // Without a root, WorkspacesRoot stays empty and the daemon has no report queue, hence the null
  // check. The daemon and the queue each have a clock hook; both get the fake clock, so their
  // times agree.
  std::shared_ptr<Daemon> NewDaemon(bool withRoot = true) {
    Config cfg;
    cfg.ServerBaseURL = server_.URL();
    cfg.DaemonID = "daemon-1";
    if (withRoot) cfg.WorkspacesRoot = root_.str();
    auto d = New(cfg, Logger(capture_), clock_);
    d->terminalReportNow = [this] { return clock_.Now(); };
    if (d->terminalReports) d->terminalReports->now = [this] { return clock_.Now(); };
    return d;
  }

  // The file exists as long as the report is undelivered, so the tests read its presence as "still
  // to be replayed". Needs a daemon made with a root, since the queue is null otherwise.
  std::string Pending(Daemon& d, std::string_view id) {
    return d.terminalReports->dir() + "/" + terminalReportFileName(id);
  }

  FakeClock clock_;
  test::FakeServer server_;
  kelm::test::TempDir root_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  RetrySleepFunc previous_;
};

TEST_F(TerminalReportDeliveryTest, TransientAnswersAreRetriedOnTheScheduleThenAcknowledged) {
  std::mutex mu;
  std::vector<TimePoint> at;
  int calls = 0;
  // Records the fake time of each attempt. Calls 1 to 5 get a 503 and the sixth a 200, which uses
  // up the whole schedule of five pauses.
  server_.RouteFunc("POST", "/api/daemon/tasks/t1/complete", [&](const test::RecordedRequest&) {
    std::lock_guard l(mu);
    at.push_back(clock_.Now());
    return ++calls <= 5 ? test::FakeResponse::Text(503, "busy") : test::FakeResponse::Json(200, "{}");
  });
  auto d = NewDaemon();
  const TimePoint start = clock_.Now();
  Status result;
  std::jthread delivery([&] { result = d->reportTerminalTask(Background(), Completion("t1")); });
  for (size_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(server_.WaitForRequests(n));
    // The delivery limit and the pause before the next attempt.
    ASSERT_TRUE(clock_.BlockUntil(2));
    // The nearest timer is the pause, not the limit: the last pause ends at 124 s, well before the
    // limit of 360 s.
    clock_.AdvanceToNext();
  }
  // The delivery thread writes result, so the join has to come before the test reads it.
  delivery.join();
  ASSERT_TRUE(result) << result.error().Message();
  std::vector<Duration> offsets;
  for (auto t : at) offsets.push_back(t - start);
  // Running sums of the pauses 4, 8, 16, 32 and 64 s: 4, 4+8=12, 12+16=28, 28+32=60, 60+64=124.
  EXPECT_EQ(offsets, (std::vector<Duration>{0s, 4s, 12s, 28s, 60s, 124s}));
  EXPECT_FALSE(fs::exists(Pending(*d, "t1")));
  EXPECT_EQ(d->terminalReportWakeup->size(), 0u);
}

TEST_F(TerminalReportDeliveryTest, DroppedConnectionIsRetried) {
  test::FakeResponse dropped;
  // The first attempt ends in a lost connection instead of an HTTP status. It has to count as
  // transient, like a 503, so that a second request follows after one pause.
  dropped.drop = true;
  server_.RouteSequence("POST", "/api/daemon/tasks/t2/complete", {dropped, test::FakeResponse::Json(200, "{}")});
  auto d = NewDaemon();
  Status result;
  std::jthread delivery([&] { result = d->reportTerminalTask(Background(), Completion("t2")); });
  ASSERT_TRUE(server_.WaitForRequests(1));
  ASSERT_TRUE(clock_.BlockUntil(2));
  clock_.AdvanceToNext();
  delivery.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(server_.RequestsTo("/api/daemon/tasks/t2/complete").size(), 2u);
  EXPECT_FALSE(fs::exists(Pending(*d, "t2")));
}

TEST_F(TerminalReportDeliveryTest, ARefusalIsCountedOnceAndLeftToTheReplay) {
  server_.Route("POST", "/api/daemon/tasks/t3/complete", test::FakeResponse::Text(400, "bad request"));
  auto d = NewDaemon();
  // Called without a second thread because a 400 is not retried. A retry would pause on the fake
  // clock, which nobody advances here, and the test would hang.
  auto st = d->reportTerminalTask(Background(), Completion("t3"));
  ASSERT_FALSE(st);
  ASSERT_NE(As<requestError>(st.error()), nullptr);
  EXPECT_EQ(As<requestError>(st.error())->StatusCode, 400);
  EXPECT_EQ(server_.RequestCount(), 1u);
  // The refusal is kept in the stored record as well as returned, so the count outlives this call.
  auto rec = support::decodePersistedTerminalReport(*platform::ReadFile(Pending(*d, "t3")));
  EXPECT_EQ(rec->PermanentRejectionCount, 1);
  EXPECT_EQ(rec->LastPermanentStatus, 400);
  EXPECT_EQ(d->terminalReportWakeup->size(), 1u);  // not quarantined: the replay takes over
}

TEST_F(TerminalReportDeliveryTest, RefusedBeforeAnythingIsStoredOrSent) {
  auto d = NewDaemon();
  // Kind 3 lies just past the valid values 1 and 2. The other bad report has an id of three
  // spaces, which shows that a blank id is refused like an empty one.
  terminalTaskReport kind3 = Completion("t4");
  kind3.kind = 3;
  struct Case {
    terminalTaskReport report;
    std::string want;
  } cases[] = {{kind3, "unsupported terminal task report kind 3"},
               {Completion("   "), "terminal task report has no task id"}};
  for (const auto& c : cases) {
    auto st = d->reportTerminalTask(Background(), c.report);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // A delivery of the same task in flight.
  auto [release, marked] = d->beginTerminalReportDelivery("t5");
  // The test itself now holds the in-flight mark for t5 and so plays the other delivery, until it
  // calls release.
  ASSERT_TRUE(marked);
  auto busy = d->reportTerminalTask(Background(), Completion("t5"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "terminal task report for t5 is already being delivered");
  release();
  EXPECT_EQ(server_.RequestCount(), 0u);
  // Even the report directory is missing, so the refusals came before the queue wrote anything.
  EXPECT_FALSE(fs::exists(d->terminalReports->dir()));
}

TEST_F(TerminalReportDeliveryTest, WithoutARootReportsGoDirectlyAndNothingWakesTheReplay) {
  server_.Route("POST", "/api/daemon/tasks/t6/fail", test::FakeResponse::Text(403, "no"));
  server_.Route("POST", "/api/daemon/tasks/t7/complete", test::FakeResponse::Json(200, "{}"));
  auto d = NewDaemon(/*withRoot=*/false);
  ASSERT_EQ(d->terminalReports, nullptr);
  terminalTaskReport f = Completion("t6");
  f.kind = task::kTerminalReportFail;
  // The refusal still reaches the caller as an error, but with no stored report there is nothing a
  // replay could pick up, so the wake-up queue stays empty.
  EXPECT_FALSE(d->reportTerminalTask(Background(), f));
  EXPECT_TRUE(d->reportTerminalTask(Background(), Completion("t7")));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(d->terminalReportWakeup->size(), 0u);
  EXPECT_TRUE(fs::is_empty(root_.path()));
}

TEST_F(TerminalReportDeliveryTest, CancellationDoesNotStopTheReportButTheLimitDoes) {
  server_.Route("POST", "/api/daemon/tasks/t8/complete", test::FakeResponse::Json(200, "{}"));
  auto d = NewDaemon();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The context is cancelled before the call and the request still goes out, so the delivery
  // cannot depend on the caller's cancellation.
  EXPECT_TRUE(d->reportTerminalTask(ctx, Completion("t8")));
  EXPECT_EQ(server_.RequestsTo("/api/daemon/tasks/t8/complete").size(), 1u);

  // A server that never answers is cut at 6 minutes; the report stays.
  d->terminalReportSend = [](const Context& c, const std::vector<Duration>&, const terminalTaskReport&) -> Status {
    // Blocks until the context that the delivery passes in ends, then returns that context's error
    // as the send's result.
    c.Wait();
    return Fail(c.Err());
  };
  Status result;
  std::jthread delivery([&] { result = d->reportTerminalTask(Background(), Completion("t9")); });
  // One timer this time, the delivery limit: the replaced send makes no attempts and so never
  // pauses.
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_EQ(clock_.AdvanceToNext(), 360s);
  delivery.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrDeadlineExceeded()));
  EXPECT_TRUE(fs::exists(Pending(*d, "t9")));
  // A timeout does not show that the server refused the report, so the file stays and the replay
  // is woken.
  EXPECT_EQ(d->terminalReportWakeup->size(), 1u);
}

TEST_F(TerminalReportDeliveryTest, TaskResultsBecomeReports) {
  server_.RoutePrefix("POST", "/api/daemon/tasks/",
                      [](const test::RecordedRequest&) { return test::FakeResponse::Json(200, "{}"); });
  auto d = NewDaemon();
  task::TaskResult completed;
  completed.Status = "completed";
  completed.BranchName = "kelm/b";
  task::TaskResult idle;
  idle.Status = "blocked";
  idle.FailureReason = "idle_watchdog";
  idle.Comment = "agent went quiet";
  // No failure reason is set, so the expected code "cancelled" has to come from the status.
  task::TaskResult cancelled;
  cancelled.Status = "cancelled";
  // Here too the reason is empty, but the status is "blocked", so the code is derived from the
  // comment's text. The idle case above carries its own reason, which is kept.
  task::TaskResult limited;
  limited.Status = "blocked";
  limited.Comment = "API Error: rate limit exceeded, try later";
  struct Case {
    std::string id;
    task::TaskResult result;
    std::string path;
    nlohmann::json body;
  } cases[] = {
      {"c", completed, "/api/daemon/tasks/c/complete", {{"output", ""}, {"branch_name", "kelm/b"}}},
      {"i", idle, "/api/daemon/tasks/i/fail", {{"error", "agent went quiet"}, {"failure_reason", "idle_watchdog"}}},
      {"x", cancelled, "/api/daemon/tasks/x/fail", {{"error", ""}, {"failure_reason", "cancelled"}}},
      {"r", limited, "/api/daemon/tasks/r/fail",
       {{"error", "API Error: rate limit exceeded, try later"},
        {"failure_reason", "agent_error.provider_capacity_or_rate_limit"}}},
  };
  for (const auto& c : cases) {
    d->reportTaskResult(Background(), c.id, d->logger, c.result);
    auto reqs = server_.RequestsTo(c.path);
    ASSERT_EQ(reqs.size(), 1u) << c.path;
    // Compares whole JSON values, so key order does not matter, but an extra key, such as one for
    // an empty session id, would fail the test.
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body), c.body) << c.path;
  }
  EXPECT_TRUE(d->terminalReports->list().entries.empty());
}

}  // namespace
}  // namespace terminal_report_test
}  // namespace kelm::daemon
