/*
 * Tests the replay of queued terminal reports and what follows when the server refuses them for
 * good. One group of tests replaces the daemon's send function and drives a fake clock, which
 * makes pass times, the number of parallel sends and the counts exact. The other sends over HTTP
 * to a scripted server and checks the requests it got together with the files in the pending and
 * failed directories. Tests either run the loop on a thread or call a single pass directly; the
 * last one runs a whole daemon on real time.
 */
#include "daemon/support/terminal_report_replay.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cli/config.h"
#include "daemon/api/api_errors.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/test_env.h"
#include "net/http_server.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace terminal_report_replay_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::pendingTerminalTaskReport;
using support::terminalReportFileName;
using task::terminalTaskReport;

// Sets an output as well as the branch, session and work directory, so that the quarantine test
// can see that the compensating failure carries the context over and leaves the output out.
terminalTaskReport Completion(std::string id, std::string output = "done") {
  terminalTaskReport r;
  r.kind = task::kTerminalReportComplete;
  r.taskID = std::move(id);
  r.output = std::move(output);
  r.branchName = "kelm/branch";
  r.sessionID = "sess-1";
  r.workDir = "/w";
  return r;
}

using ::kelm::test::Eventually;  // bounded by the hang guard

class TerminalReportReplayTest : public testing::DaemonEnvTest {
 protected:
  // The default URL serves tests that install their own send function. The fixed daemon id and
  // root make two daemons of one test share a queue, on which the restart test relies.
  std::shared_ptr<Daemon> NewDaemon(std::string serverURL = "http://127.0.0.1:9") {
    Config cfg;
    cfg.ServerBaseURL = std::move(serverURL);
    cfg.DaemonID = "daemon-1";
    cfg.WorkspacesRoot = root_.str();
    auto d = New(cfg, Logger(capture_), clock_);
    // The daemon and its store both read the fake clock, so the time between refusals is what the
    // test sets and not the time it takes to run.
    d->terminalReportNow = [this] { return clock_.Now(); };
    d->terminalReports->now = [this] { return clock_.Now(); };
    return d;
  }

  // Runs the replay loop on a thread until the test ends.
  void StartLoop(const std::shared_ptr<Daemon>& d) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    loop_ = std::jthread([d, ctx] { d->terminalReportReplayLoop(ctx); });
  }
  // The cancel has to come before the join. The loop ends only with its context and does not look
  // at the stop token of std::jthread, so joining first would wait for ever.
  ~TerminalReportReplayTest() override {
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
  }

  size_t Logged(std::string_view msg) const { return capture_->Count(msg); }

  FakeClock clock_;
  kelm::test::TempDir root_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  CancelFunc cancel_;
  std::jthread loop_;
};

// A scripted server: records when each send happened and answers with the
// result the test sets.
struct ScriptedSender {
  std::mutex mu;
  std::vector<std::pair<std::string, TimePoint>> calls;
  // Set before the sends start: it is read under the mutex, but the tests write it without.
  Error answer;
  Clock* clock;

  void Install(Daemon& d) {
    clock = d.clock;
    d.terminalReportSend = [this](const Context&, const std::vector<Duration>& delays,
                                  const terminalTaskReport& r) -> Status {
      EXPECT_TRUE(delays.empty()) << "a replay sends once";
      std::lock_guard l(mu);
      calls.push_back({r.taskID, clock->Now()});
      if (answer) return Fail(answer);
      return {};
    };
  }
  size_t Count() {
    std::lock_guard l(mu);
    return calls.size();
  }
  // Counts from zero, so When(9) is the tenth send. An index past the last send throws instead of
  // giving a wrong time.
  TimePoint When(size_t i) {
    std::lock_guard l(mu);
    return calls.at(i).second;
  }
};

TEST_F(TerminalReportReplayTest, RetriesBackOffToFiveMinutesAndAPokeRestarts) {
  auto d = NewDaemon();
  ScriptedSender s;
  // A 500 is no permanent refusal, so the report is never quarantined however often it fails, and
  // each pass leaves it queued.
  s.answer = newRequestError("POST", "/api/daemon/tasks/t/complete", 500, "boom");
  s.Install(*d);
  ASSERT_TRUE(d->terminalReports->enqueue(Completion("t")));
  const TimePoint start = clock_.Now();
  StartLoop(d);

  std::vector<Duration> gaps;
  ASSERT_TRUE(Eventually([&] { return s.Count() == 1; }));
  EXPECT_EQ(s.When(0), start);  // the first pass runs at once
  for (size_t i = 1; i <= 8; ++i) {
    // Waits until the loop has armed its timer for the next pass; moving the clock before that
    // would find nothing to fire.
    ASSERT_TRUE(clock_.BlockUntil(1));
    clock_.AdvanceToNext();
    ASSERT_TRUE(Eventually([&] { return s.Count() == i + 1; })) << i;
    gaps.push_back(s.When(i) - s.When(i - 1));
  }
  // Nine sends give eight gaps. The last two are equal because 160 s doubles to 320 s, which is
  // cut to 300 s, and stays there.
  EXPECT_EQ(gaps, (std::vector<Duration>{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}));
  EXPECT_EQ(Logged("pending terminal report remains queued"), 9u);

  // A poke replays at once and starts the sequence over.
  ASSERT_TRUE(clock_.BlockUntil(1));
  // The clock does not move between this reading and the tenth send, so equal times prove that the
  // pass did not wait for the 300 s timer.
  const TimePoint poked = clock_.Now();
  d->signalTerminalReportReplay();
  ASSERT_TRUE(Eventually([&] { return s.Count() == 10; }));
  EXPECT_EQ(s.When(9), poked);
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.AdvanceToNext();
  ASSERT_TRUE(Eventually([&] { return s.Count() == 11; }));
  // Five seconds again, and not 300: the wake-up reset the backoff as well as the timer.
  EXPECT_EQ(s.When(10) - s.When(9), 5s);
}

TEST_F(TerminalReportReplayTest, AnEmptyQueueArmsNothingUntilAWakeup) {
  auto d = NewDaemon();
  ScriptedSender s;
  s.Install(*d);
  ASSERT_TRUE(d->terminalReports->enqueue(Completion("one")));
  StartLoop(d);
  ASSERT_TRUE(Eventually([&] { return Logged("replayed pending terminal reports") == 1; }));
  EXPECT_EQ(s.Count(), 1u);
  // Nothing left: no timer, and time passing sends nothing.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // An hour is far beyond the longest backoff of 300 s, so a timer left armed would have fired.
  clock_.Advance(1h);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_TRUE(d->terminalReports->list().entries.empty());

  // Only a wake-up starts the next pass.
  ASSERT_TRUE(d->terminalReports->enqueue(Completion("two")));
  d->signalTerminalReportReplay();
  ASSERT_TRUE(Eventually([&] { return s.Count() == 2; }));
  EXPECT_TRUE(Eventually([&] { return Logged("replayed pending terminal reports") == 2; }));
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  // A pass over an empty queue reports nothing; one whose listing fails
  // keeps the loop retrying.
  auto empty = d->replayPendingTerminalReports(Background());
  EXPECT_EQ(empty.remaining + empty.delivered, 0);
  // Puts a plain file where the queue directory was, so that the listing itself fails. The pass
  // then has no entries but still reports one remaining.
  fs::remove_all(d->terminalReports->dir());
  std::ofstream(d->terminalReports->dir()) << "not a directory";
  auto broken = d->replayPendingTerminalReports(Background());
  EXPECT_EQ(broken.remaining, 1);
  EXPECT_EQ(Logged("load pending terminal reports"), 1u);
}

TEST_F(TerminalReportReplayTest, AtMostFourDeliveriesRunAtOnce) {
  // Ten reports need all four workers, while two reports must start only two.
  for (int reports : {10, 2}) {
    kelm::test::TempDir root;
    Config cfg;
    cfg.WorkspacesRoot = root.str();
    auto d = New(cfg, Logger(), clock_);
    std::mutex mu;
    std::condition_variable cv;
    int inflight = 0, peak = 0, sent = 0;
    bool open = false;
    // Each send blocks until the test opens the gate, so the deliveries pile up and the peak shows
    // how many workers there are. The wait is bounded, so a fault fails the test and does not hang
    // it.
    d->terminalReportSend = [&](const Context&, const std::vector<Duration>&, const terminalTaskReport&) -> Status {
      std::unique_lock l(mu);
      peak = std::max(peak, ++inflight);
      cv.notify_all();
      cv.wait_for(l, kelm::test::kHangGuard, [&] { return open; });
      --inflight;
      ++sent;
      return {};
    };
    for (int i = 0; i < reports; ++i) ASSERT_TRUE(d->terminalReports->enqueue(Completion("t" + std::to_string(i))));
    std::jthread pass([&] {
      auto r = d->replayPendingTerminalReports(Background());
      EXPECT_EQ(r.delivered, reports);
      EXPECT_EQ(r.remaining, 0);
    });
    const int want = std::min(reports, 4);
    {
      std::unique_lock l(mu);
      // Reached only when as many deliveries as expected are inside the send together: min(10, 4)
      // = 4 in the first round, min(2, 4) = 2 in the second.
      EXPECT_TRUE(cv.wait_for(l, kelm::test::kHangGuard, [&] { return inflight == want; }));
      open = true;
      cv.notify_all();
    }
    pass.join();
    // Checked after the join, when no worker can change the numbers any more. An equal peak shows
    // that the remaining six of the ten reports waited for a free worker.
    EXPECT_EQ(peak, want) << reports << " reports";
    EXPECT_EQ(sent, reports);
  }
}

TEST_F(TerminalReportReplayTest, LiveDeliveriesAreNeverOverlappedOrRepeated) {
  auto d = NewDaemon();
  ScriptedSender s;
  s.Install(*d);
  // A live delivery holds the mark: the pass leaves the report, and the
  // next pass comes 5 s later.
  ASSERT_TRUE(d->terminalReports->enqueue(Completion("live")));
  auto [release, marked] = d->beginTerminalReportDelivery("live");
  ASSERT_TRUE(marked);
  // The mark is exclusive per task: a second request for it fails while the first is held.
  EXPECT_FALSE(d->beginTerminalReportDelivery("live").second);
  StartLoop(d);
  // An armed timer shows that the first pass is over and counted the marked report as remaining,
  // so the zero sends checked next are not merely a pass that has yet to run.
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_EQ(s.Count(), 0u);
  release();
  EXPECT_EQ(clock_.AdvanceToNext(), 5s);
  ASSERT_TRUE(Eventually([&] { return s.Count() == 1; }));
  // The loop must be gone before the second half, which replaces the send function and runs its
  // own pass; a loop still running could read the function during the change or take the new
  // reports.
  cancel_();
  loop_.join();

  // A report a live delivery sent and acknowledged after the pass listed it
  // is not sent again: four deliveries hold the workers while the fifth
  // report is settled by its live delivery.
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool open = false;
  std::vector<std::string> sent;
  d->terminalReportSend = [&](const Context&, const std::vector<Duration>&, const terminalTaskReport& r) -> Status {
    std::unique_lock l(mu);
    sent.push_back(r.taskID);
    // Only ever goes up, so it counts the sends that have begun, not those in progress.
    ++blocked;
    cv.notify_all();
    cv.wait_for(l, kelm::test::kHangGuard, [&] { return open; });
    return {};
  };
  std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
  for (const auto& id : ids) ASSERT_TRUE(d->terminalReports->enqueue(Completion(id)));
  // Relies on the listing being in file name order, which need not be the order of the ids. The
  // report with the greatest name is then the fifth to be handed out, when all four workers are
  // taken.
  std::sort(ids.begin(), ids.end(),
            [](const auto& x, const auto& y) { return terminalReportFileName(x) < terminalReportFileName(y); });
  const std::string last = ids.back();  // handed out only after a worker is free
  std::jthread pass([&] {
    auto r = d->replayPendingTerminalReports(Background());
    // Five listed, four delivered here and one found gone, which lowers the remaining count
    // without adding to the delivered one: 5 - 4 - 1 = 0.
    EXPECT_EQ(r.delivered, 4);
    EXPECT_EQ(r.remaining, 0);
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, kelm::test::kHangGuard, [&] { return blocked == 4; }));
  }
  {
    // Plays the live delivery in its proper order: take the mark, acknowledge the report, release
    // the mark. The workers are still blocked, so the pass cannot have looked at this report yet.
    auto [rel, ok] = d->beginTerminalReportDelivery(last);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(d->terminalReports->acknowledge({terminalReportFileName(last), Completion(last)}));
    rel();
  }
  {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  pass.join();
  // The worker that took the fifth entry found its file gone and did not send it.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), last), 0);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_TRUE(d->terminalReports->list().entries.empty());
}

// Against a scripted server: what permanent refusals lead to.
class TerminalReportQuarantineTest : public TerminalReportReplayTest {
 protected:
  void SetUp() override {
    // The compensation's retries pause through the retry slot; here they
    // need not wait.
    previous_ = setRetrySleep([](const Context& ctx, Duration) -> Status {
      if (ctx.Done()) return Fail(ctx.Err());
      return {};
    });
  }
  // The retry slot is shared by the whole process, so the earlier function has to be put back for
  // later tests.
  void TearDown() override { setRetrySleep(previous_); }

  // One pass at each of the given minutes after the start.
  void PassesAt(Daemon& d, std::initializer_list<std::chrono::minutes> minutes) {
    // Read anew on each call, so the minutes count from where the last call left the clock: {0min,
    // 3min, 5min} followed by {12min} runs the last pass 17 minutes after the first.
    const TimePoint start = clock_.Now();
    for (auto m : minutes) {
      clock_.AdvanceTo(start + m);
      d.replayPendingTerminalReports(Background());
    }
  }

  std::string Pending(Daemon& d, std::string_view id) {
    return d.terminalReports->dir() + "/" + terminalReportFileName(id);
  }
  std::string Failed(Daemon& d, std::string_view id) {
    return d.terminalReports->failedDir() + "/" + terminalReportFileName(id);
  }

  test::FakeServer server_;
  RetrySleepFunc previous_;
};

TEST_F(TerminalReportQuarantineTest, RefusedCompletionIsQuarantinedAndSettledAsFailed) {
  server_.Route("POST", "/api/daemon/tasks/t1/complete", test::FakeResponse::Text(403, "forbidden"));
  server_.Route("POST", "/api/daemon/tasks/t1/fail", test::FakeResponse::Json(200, "{}"));
  auto d = NewDaemon(server_.URL());
  ASSERT_TRUE(d->terminalReports->enqueue(Completion("t1")));

  // Three refusals, but only 300 s apart from first to last. The number is reached and the span of
  // 600 s is not, so the report stays pending.
  PassesAt(*d, {0min, 3min, 5min});
  EXPECT_TRUE(fs::exists(Pending(*d, "t1")));
  EXPECT_TRUE(server_.RequestsTo("/api/daemon/tasks/t1/fail").empty());
  EXPECT_EQ(Logged("pending terminal report remains queued"), 3u);

  // The fourth refusal comes 1020 s after the first and meets both conditions. The same pass moves
  // the completion to the failed directory and sends the failure.
  PassesAt(*d, {12min});
  EXPECT_FALSE(fs::exists(Pending(*d, "t1")));
  ASSERT_TRUE(fs::exists(Failed(*d, "t1")));
  EXPECT_EQ(server_.RequestsTo("/api/daemon/tasks/t1/complete").size(), 4u);
  auto fails = server_.RequestsTo("/api/daemon/tasks/t1/fail");
  ASSERT_EQ(fails.size(), 1u);
  auto body = nlohmann::json::parse(fails[0].body);
  EXPECT_EQ(body["failure_reason"], "agent_error.unknown");
  EXPECT_FALSE(body.contains("output"));
  // The text of the failure names the status that caused the refusal.
  EXPECT_NE(body["error"].get<std::string>().find("HTTP 403"), std::string::npos) << body.dump();
  EXPECT_EQ(body["branch_name"], "kelm/branch");
  EXPECT_EQ(body["session_id"], "sess-1");
  EXPECT_EQ(body["work_dir"], "/w");
  auto q = capture_->Find("terminal report permanently rejected and quarantined");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->level, LogLevel::kError);
  EXPECT_EQ(Logged("terminal report quarantine settled server task as failed; original completion retained"), 1u);
  // The settlement was queued and acknowledged: only the quarantined
  // completion is left.
  EXPECT_TRUE(d->terminalReports->list().entries.empty());
  Error err;
  auto stats = d->terminalReports->stats(&err);
  EXPECT_EQ(stats.PendingCount, 0);
  EXPECT_EQ(stats.FailedCount, 1);
}

TEST_F(TerminalReportQuarantineTest, OnlyATaskNotFoundAnswerMakesA404Permanent) {
  server_.Route("POST", "/api/daemon/tasks/gone/complete", test::FakeResponse::Text(404, "Task Not Found"));
  server_.Route("POST", "/api/daemon/tasks/other/complete", test::FakeResponse::Text(404, "404 page not found"));
  auto d = NewDaemon(server_.URL());
  ASSERT_TRUE(d->terminalReports->enqueue(Completion("gone")));
  ASSERT_TRUE(d->terminalReports->enqueue(Completion("other")));
  // For the first task the third refusal, at 10 minutes, spans exactly 600 s, which is enough; the
  // passes at 20 and 60 minutes then find nothing of it to send. The other task is sent in all
  // five passes.
  PassesAt(*d, {0min, 5min, 10min, 20min, 60min});
  // Quarantined, and not compensated: the server has no such task.
  EXPECT_TRUE(fs::exists(Failed(*d, "gone")));
  EXPECT_TRUE(server_.RequestsTo("/api/daemon/tasks/gone/fail").empty());
  EXPECT_EQ(server_.RequestsTo("/api/daemon/tasks/gone/complete").size(), 3u);
  // Retried for as long as the daemon runs.
  EXPECT_TRUE(fs::exists(Pending(*d, "other")));
  EXPECT_FALSE(fs::exists(Failed(*d, "other")));
  EXPECT_EQ(server_.RequestsTo("/api/daemon/tasks/other/complete").size(), 5u);
}

TEST_F(TerminalReportQuarantineTest, AnUnansweredSettlementStaysQueuedAcrossARestart) {
  server_.Route("POST", "/api/daemon/tasks/t2/complete", test::FakeResponse::Text(400, "bad"));
  server_.Route("POST", "/api/daemon/tasks/t2/fail", test::FakeResponse::Text(503, "unavailable"));
  {
    auto d = NewDaemon(server_.URL());
    ASSERT_TRUE(d->terminalReports->enqueue(Completion("t2")));
    // The third pass quarantines the completion and, still within that pass, queues and sends the
    // failure.
    PassesAt(*d, {0min, 5min, 10min});
    EXPECT_TRUE(fs::exists(Failed(*d, "t2")));
    // Six attempts (five retries), then it waits in the queue, and the
    // replay is woken.
    EXPECT_EQ(server_.RequestsTo("/api/daemon/tasks/t2/fail").size(), 6u);
    EXPECT_EQ(Logged("terminal report quarantine failure compensation was not accepted"), 1u);
    auto l = d->terminalReports->list();
    // The one entry is the settlement, now in the slot that the completion left.
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].report.kind, task::kTerminalReportFail);
    EXPECT_EQ(l.entries[0].report.failureReason, "agent_error.unknown");
    // No loop runs in this test, so the wake-up stays in the channel, where it can be counted.
    EXPECT_EQ(d->terminalReportWakeup->size(), 1u);
  }
  // A new daemon on the same root delivers it once the server answers.
  server_.Route("POST", "/api/daemon/tasks/t2/fail", test::FakeResponse::Json(200, "{}"));
  auto d = NewDaemon(server_.URL());
  // An ordinary replay: the new daemon needs to know nothing of the quarantine, as the queued
  // failure is a report like any other. This is the seventh request, after the six of the first
  // daemon.
  auto r = d->replayPendingTerminalReports(Background());
  EXPECT_EQ(r.delivered, 1);
  EXPECT_EQ(r.remaining, 0);
  EXPECT_EQ(server_.RequestsTo("/api/daemon/tasks/t2/fail").size(), 7u);
  EXPECT_EQ(d->replayPendingTerminalReports(Background()).delivered, 0);
  EXPECT_EQ(server_.RequestsTo("/api/daemon/tasks/t2/fail").size(), 7u);
  EXPECT_TRUE(fs::exists(Failed(*d, "t2")));
}

TEST_F(TerminalReportQuarantineTest, ASettlementRefusedForGoodIsDropped) {
  server_.Route("POST", "/api/daemon/tasks/t3/complete", test::FakeResponse::Text(403, "no"));
  // A 400 is a permanent refusal, so there is one attempt and no retry, and the failure is taken
  // off the queue.
  server_.Route("POST", "/api/daemon/tasks/t3/fail", test::FakeResponse::Text(400, "already terminal"));
  auto d = NewDaemon(server_.URL());
  ASSERT_TRUE(d->terminalReports->enqueue(Completion("t3")));
  PassesAt(*d, {0min, 5min, 10min});
  EXPECT_EQ(server_.RequestsTo("/api/daemon/tasks/t3/fail").size(), 1u);
  EXPECT_EQ(Logged("terminal report quarantine failure compensation was not accepted"), 1u);
  EXPECT_TRUE(d->terminalReports->list().entries.empty());
  // Nothing is left to deliver, so the replay is not woken.
  EXPECT_EQ(d->terminalReportWakeup->size(), 0u);
  EXPECT_TRUE(fs::exists(Failed(*d, "t3")));
}

// Also covers a refused failure report, which is quarantined like a completion but gets no
// compensation: the send function is called three times in all.
TEST_F(TerminalReportQuarantineTest, AReportWhoseTaskIdTheServerCannotTakeIsNotSentForEver) {
  // A task id of a mebibyte makes a request line no server takes: each send
  // of its failure report is refused with 414.
  const std::string id(1 << 20, 'x');
  terminalTaskReport failure;
  failure.kind = task::kTerminalReportFail;
  failure.taskID = id;
  failure.errorMessage = "start task failed";
  auto d = NewDaemon();
  ScriptedSender s;
  s.answer = newRequestError("POST", "/api/daemon/tasks/" + id + "/fail", 414, "URI Too Long");
  s.Install(*d);
  ASSERT_TRUE(d->terminalReports->enqueue(failure));
  PassesAt(*d, {0min, 5min});
  EXPECT_EQ(Logged("pending terminal report remains queued"), 2u);
  EXPECT_TRUE(fs::exists(Pending(*d, id)));
  // Runs 15 minutes after the first pass, since the minutes count from the clock's present time.
  // The third refusal thus spans 900 s and quarantines the report.
  PassesAt(*d, {10min});
  EXPECT_EQ(s.Count(), 3u);
  EXPECT_TRUE(fs::exists(Failed(*d, id)));
  EXPECT_FALSE(fs::exists(Pending(*d, id)));
  auto q = capture_->Find("terminal report permanently rejected and quarantined");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Find("status")->Text(), "414");
  // Nothing is left to send, however long the daemon runs.
  auto later = d->replayPendingTerminalReports(Background());
  EXPECT_EQ(later.remaining, 0);
  EXPECT_EQ(s.Count(), 3u);
  // Every record of it is written as a line of bounded size.
  TextHandler text(nullptr);
  // The limit is 65536 bytes while the id alone has 1048576, so a record that carried the whole id
  // would fail here.
  for (const LogRecord& r : capture_->Records()) EXPECT_LT(text.Format(r).size(), 64u << 10) << r.message;
}

TEST_F(TerminalReportReplayTest, HealthShowsZerosWithoutAStore) {
  Config cfg;
  auto d = New(cfg, Logger(capture_), clock_);
  // The config names no workspaces root, and the daemon then has no queue at all; the health
  // answer and the replay both have to cope with the null pointer.
  ASSERT_EQ(d->terminalReports, nullptr);
  auto j = healthResponseJSON(d->healthSnapshot(clock_.Now()));
  for (const char* key : {"pending_terminal_report_count", "pending_terminal_report_bytes",
                          "failed_terminal_report_count", "failed_terminal_report_bytes"}) {
    ASSERT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j[key], 0) << key;
  }
  EXPECT_EQ(Logged("health: scan terminal report queue"), 0u);
  // Without a store there is nothing to replay.
  auto r = d->replayPendingTerminalReports(Background());
  EXPECT_EQ(r.remaining + r.delivered, 0);
}

TEST_F(TerminalReportReplayTest, UnreadableFilesAreMovedAsideLoggedOnceAndNotCounted) {
  auto d = NewDaemon();
  ScriptedSender s;
  s.Install(*d);
  ASSERT_TRUE(d->terminalReports->enqueue(Completion("good")));
  // Valid report names make the listing take these files for reports, so it is their content that
  // fails: one is cut off in the middle of its JSON, the other is empty.
  const std::string truncated = terminalReportFileName("truncated"), empty = terminalReportFileName("empty");
  std::ofstream(d->terminalReports->dir() + "/" + truncated, std::ios::binary) << R"({"version":1,"kind":"comp)";
  std::ofstream(d->terminalReports->dir() + "/" + empty, std::ios::binary).close();

  auto first = d->replayPendingTerminalReports(Background());
  EXPECT_EQ(first.delivered, 1);
  EXPECT_EQ(first.remaining, 0) << "nothing is left for the loop to retry";
  for (int pass = 0; pass < 2; ++pass) {
    auto again = d->replayPendingTerminalReports(Background());
    // The files were moved out of the queue in the first pass, so later passes neither see nor log
    // them again; the count of two messages below confirms it.
    EXPECT_EQ(again.remaining + again.delivered, 0);
  }
  EXPECT_EQ(s.Count(), 1u);
  // A file moved aside is not a failed listing. If it were, the pass would report one remaining
  // and the loop would keep retrying for nothing.
  EXPECT_EQ(Logged("load pending terminal reports"), 0u);
  ASSERT_EQ(Logged("unreadable terminal report moved aside"), 2u);
  std::set<std::string> files;
  for (const auto& rec : capture_->Records()) {
    if (rec.message != "unreadable terminal report moved aside") continue;
    ASSERT_NE(rec.Find("file"), nullptr);
    ASSERT_NE(rec.Find("moved_to"), nullptr);
    ASSERT_NE(rec.Find("error"), nullptr);
    files.insert(rec.Find("file")->Text());
    EXPECT_TRUE(fs::exists(rec.Find("moved_to")->Text()));
    EXPECT_TRUE(rec.Find("error")->Text().starts_with("decode ")) << rec.Find("error")->Text();
  }
  EXPECT_EQ(files, (std::set<std::string>{truncated, empty}));
  auto j = healthResponseJSON(d->healthSnapshot(clock_.Now()));
  // Files moved aside count neither as pending nor as failed.
  EXPECT_EQ(j["pending_terminal_report_count"], 0);
  EXPECT_EQ(j["failed_terminal_report_count"], 0);
}

TEST_F(TerminalReportReplayTest, TheRunningDaemonReplaysUntilItStops) {
  cli::CLIConfig pc;
  pc.Token = "token";
  ASSERT_TRUE(cli::SaveCLIConfigForProfile("", pc));
  test::FakeServer server;
  server.Route("POST", "/api/daemon/tasks/left-over/complete", test::FakeResponse::Json(200, "{}"));
  // The first workspace sync finds no workspace, which lets the run go on.
  server.Route("GET", "/api/daemon/workspaces", test::FakeResponse::Json(200, "[]"));
  // Listens briefly to learn a free port and closes again, so that the daemon can use that port
  // for its health server.
  net::HttpServer probe;
  ASSERT_TRUE(probe.Listen());
  Config cfg;
  cfg.HealthPort = probe.Port();
  probe.Close();
  cfg.ServerBaseURL = server.URL();
  cfg.DaemonID = "daemon-1";
  cfg.WorkspacesRoot = root_.str();
  // A report a previous run left behind.
  ASSERT_TRUE(support::newTerminalReportStore(cfg)->enqueue(Completion("left-over")));

  // No fake clock is passed here, so the loop's timer runs on real time.
  auto d = New(cfg, Logger(capture_));
  auto [ctx, cancel] = WithCancel(Background());
  Status result;
  std::thread run([&] { result = d->Run(ctx); });
  // An empty queue means the report was sent and also acknowledged.
  EXPECT_TRUE(Eventually([&] { return d->terminalReports->list().entries.empty(); }));
  cancel();
  // Run has to have returned before the next report is queued; otherwise a loop that was still
  // stopping might send it.
  run.join();
  // Stopped with the run: a report queued now stays where it is.
  ASSERT_TRUE(d->terminalReports->enqueue(Completion("after")));
  d->signalTerminalReportReplay();
  // Gives a loop that had wrongly survived the chance to take the wake-up; without the pause the
  // check below would pass too easily.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.RequestsTo("/api/daemon/tasks/left-over/complete").size(), 1u);
  EXPECT_TRUE(server.RequestsTo("/api/daemon/tasks/after/complete").empty());
}

}  // namespace
}  // namespace terminal_report_replay_test
}  // namespace kelm::daemon
