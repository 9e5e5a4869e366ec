/*
 * Exercises the second run that follows a failed attempt to resume an agent session, and the
 * choice between the two results. The fixture plays one scripted failure through executeAndDrain,
 * then hands its result and tool call count to runFreshSessionRetry. Both runs share a backend, a
 * sequence counter and a log capture, so the tests can compare recorded calls, message numbers and
 * log lines across them. The last test feeds hand-made results to reconcileFreshRetryResult, with
 * no daemon involved.
 */
#include "daemon/task/run/fresh_session_retry.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/lifecycle/daemon.h"
#include "daemon/execenv/prepare/task_context.h"
#include "daemon/task/run/backend_run.h"
#include "daemon/api/task_record.h"
#include "daemon/test_env.h"
#include "support/fake_backend.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace kelm::daemon::task {
namespace fresh_session_retry_test {
namespace {

using namespace std::chrono_literals;
using kelm::test::FakeBackend;
using kelm::test::FakeResponse;
using kelm::test::FakeRun;
using json = nlohmann::json;

// The "t1" in this path has to match task_.ID and the task id handed to executeAndDrain, since the
// route and Records both use it.
constexpr std::string_view kMessagesPath = "/api/daemon/tasks/t1/messages";
constexpr std::string_view kNotice = "## Session Continuity Notice";
// These log texts have to follow the wording of the code under test. The checks that expect a
// count of zero would pass for nothing after a rewording; the tests that look the same lines up
// with Find are what would catch it.
constexpr std::string_view kStartFailedLine =
    "fresh session also failed to start; keeping the original poisoned result";
constexpr std::string_view kRetryFailedLine =
    "fresh session retry also failed without establishing a new session; keeping the original poisoned result";
constexpr std::string_view kReinjectFailedLine = "execenv: re-inject cold runtime config for fresh retry failed (non-fatal)";

// Polls against the real steady clock, not the fixture's clock_. The last call after the deadline
// gives a condition that came true during the final sleep its chance.
bool Eventually(const std::function<bool()>& f) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

agent::Message text(std::string s) { return agent::Message{.Type = agent::MessageText, .Content = std::move(s)}; }
agent::Message thinking(std::string s) {
  return agent::Message{.Type = agent::MessageThinking, .Content = std::move(s)};
}
agent::Message toolUse() {
  return agent::Message{.Type = agent::MessageToolUse, .Tool = "Bash", .CallID = "c1", .Input = {{"command", "ls"}}};
}

// Leaves SessionID and both rejection flags unset. Each test sets ResumeRejected or
// ResumeRejectedTransient itself, because that choice decides whether the prior session is
// retired.
agent::Result failedRun(std::map<std::string, agent::TokenUsage> usage) {
  agent::Result r;
  r.Status = "failed";
  r.Error = "resume rejected";
  r.Usage = std::move(usage);
  return r;
}

// One task that resumed session "prior-1" and failed: the first run goes
// through executeAndDrain as the task runner would run it, then the retry.
class FreshRetryTest : public testing::DaemonEnvTest {
 protected:
  // The resume is recorded in three places, task_, envCtx_ and opts_, and they have to agree on
  // "prior-1" at the start. The tests then check that the retry clears them.
  FreshRetryTest() {
    Config cfg;
    cfg.ServerBaseURL = server_.URL();
    cfg.DaemonID = "daemon-1";
    d_ = New(cfg, Logger(capture_), clock_);
    d_->cfg.AgentIdleWatchdog = Duration::zero();
    // With a tool limit of zero, runIdleWatchdog never cuts a run while a tool call is in flight.
    // That matters here because the scripted tool calls get no result message.
    d_->cfg.AgentToolWatchdog = Duration::zero();
    server_.Route("POST", std::string(kMessagesPath), FakeResponse::Json(200, "{}"));
    server_.Route("POST", "/api/daemon/tasks/t1/session", FakeResponse::Json(200, "{}"));
    task_.ID = "t1";
    task_.AgentID = "agent-1";
    task_.IssueID = "issue-1";
    task_.PriorSessionID = "prior-1";
    envCtx_.IssueID = "issue-1";
    envCtx_.AgentID = "agent-1";
    envCtx_.PriorSessionResumed = true;
    opts_.Cwd = workDir_.str();
    opts_.ResumeSessionID = "prior-1";
    opts_.ResumeExpected = true;
    opts_.ResumeContinuityNotice = "continue where you left off";
    opts_.SystemPrompt = "old brief";
  }
  // Waits before the members are destroyed, as a worker still running could otherwise use the
  // backend or the server after they are gone.
  ~FreshRetryTest() override { d_->agentRunWorkers.Wait(); }

  // Plays the first script through executeAndDrain, then the retry with
  // the rest.
  freshRetryOutcome Run(std::vector<FakeRun> runs, std::string provider = "claude", std::string workDir = "") {
    backend_ = std::make_unique<FakeBackend>(std::move(runs));
    // An empty workDir stands for the temporary directory. Another value reaches only the retry:
    // opts_.Cwd, which the first run uses, stays as the constructor set it.
    if (workDir.empty()) workDir = workDir_.str();
    backendRunOutcome first =
        d_->executeAndDrain(Background(), *backend_, "first prompt", Logger(capture_), seq_, opts_, "t1", "");
    EXPECT_FALSE(first.err);
    // Kept apart so that a test can compare the retry's outcome with what the first run really
    // reported.
    first_ = first.result;
    // opts_, task_ and envCtx_ are the fixture's own objects, and the retry changes them in place,
    // so tests can read the cleared resume from them after Run returns.
    return runFreshSessionRetry(*d_, Background(), *backend_, opts_, seq_, {}, task_, envCtx_, provider, workDir, "",
                                first.result, first.toolCalls, Logger(capture_));
  }

  // The records the server received, by their sequence numbers.
  std::vector<json> Records() const {
    std::vector<json> out;
    // One request may carry several messages, so they are flattened first and then sorted by
    // "seq", which makes the result independent of the order in which requests arrived.
    for (const auto& r : server_.RequestsTo(kMessagesPath)) {
      json body = json::parse(r.body);
      for (auto& m : body.at("messages")) out.push_back(m);
    }
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a.at("seq") < b.at("seq"); });
    return out;
  }

  kelm::test::FakeServer server_;
  FakeClock clock_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d_;
  // Shared by both runs and never reset between them; starting from 0, the first message gets
  // number 1.
  std::shared_ptr<std::atomic<int32_t>> seq_ = std::make_shared<std::atomic<int32_t>>(0);
  std::unique_ptr<FakeBackend> backend_;
  kelm::test::TempDir workDir_;
  Task task_;
  execenv::TaskContextForEnv envCtx_;
  agent::ExecOptions opts_;
  agent::Result first_;
};

TEST_F(FreshRetryTest, CompletedRetryReplacesTheFirstResult) {
  FakeRun first{.messages = {text("first"), thinking("hmm")}, .result = failedRun({{"m", {.InputTokens = 10}}})};
  first.result.ResumeRejected = true;
  FakeRun retry{.messages = {toolUse(), text("retry-a")}};
  retry.result = agent::Result{.Status = "completed", .Output = "done", .SessionID = "new-1"};
  retry.result.Usage = {{"m", {.InputTokens = 5, .CostUSDTicks = 2}}, {"n", {.OutputTokens = 1}}};

  freshRetryOutcome out = Run({first, retry});
  EXPECT_EQ(out.result.Status, "completed");
  EXPECT_EQ(out.result.Output, "done");
  EXPECT_EQ(out.result.SessionID, "new-1");
  EXPECT_EQ(out.toolCalls, 1);
  EXPECT_EQ(out.retiredSessionID, "prior-1");
  ASSERT_EQ(out.result.Usage.size(), 2u);
  // Usage is added per model: "m" has 10 + 5 = 15 input tokens, and its cost of 2 comes from the
  // retry alone. "n" appears only in the retry and is carried over as it is.
  EXPECT_EQ(out.result.Usage["m"].InputTokens, 15);
  EXPECT_EQ(out.result.Usage["m"].CostUSDTicks, 2);
  EXPECT_EQ(out.result.Usage["n"].OutputTokens, 1);
  EXPECT_EQ(capture_->Count("session resume failed, retrying with fresh session"), 1u);
  EXPECT_EQ(capture_->Find("session resume failed, retrying with fresh session")->Find("error")->Text(),
            "resume rejected");

  // The retry ran as a fresh session: no resume, the notice in the prompt.
  auto calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].opts.ResumeSessionID, "prior-1");
  EXPECT_EQ(calls[1].opts.ResumeSessionID, "");
  EXPECT_FALSE(calls[1].opts.ResumeExpected);
  EXPECT_EQ(calls[1].opts.ResumeContinuityNotice, "");
  EXPECT_EQ(calls[1].opts.SystemPrompt, "old brief") << "claude reads the brief from its file";
  EXPECT_EQ(calls[0].prompt.find(kNotice), std::string::npos);
  EXPECT_NE(calls[1].prompt.find(kNotice), std::string::npos);
  EXPECT_EQ(task_.PriorSessionID, "");
  EXPECT_TRUE(task_.PriorSessionResumeUnavailable);
  EXPECT_FALSE(envCtx_.PriorSessionResumed);
  EXPECT_TRUE(std::filesystem::exists(workDir_.path() / "CLAUDE.md")) << "the brief was written again";

  // Message numbers go on from the first run.
  ASSERT_TRUE(Eventually([&] { return Records().size() == 4; }));
  auto records = Records();
  // Numbers 1 and 2 belong to the first run's two messages, 3 and 4 to the retry's. A counter that
  // restarted would repeat 1 and 2 and fail here.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(records[i].at("seq"), i + 1);
  EXPECT_EQ(records[1].at("content"), "hmm");
  EXPECT_EQ(records[2].at("type"), "tool_use");
  EXPECT_EQ(records[3].at("content"), "retry-a");
}

TEST_F(FreshRetryTest, RetryThatCannotStartKeepsTheFirstOutcome) {
  FakeRun first{.result = failedRun({{"m", {.InputTokens = 10}}})};
  first.result.ResumeRejectedTransient = true;
  // The backend refuses to start, so there is no second result and no second usage to add.
  FakeRun retry{.start_error = Error::New("exec: no such file")};

  freshRetryOutcome out = Run({first, retry});
  EXPECT_EQ(out.result.Status, "failed");
  EXPECT_EQ(out.result.Error, "resume rejected");
  EXPECT_EQ(out.result.Usage, first_.Usage);
  EXPECT_EQ(out.toolCalls, 0);
  EXPECT_EQ(out.retiredSessionID, "") << "a transient rejection does not retire the session";
  auto line = capture_->Find(kStartFailedLine);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, LogLevel::kError);
  EXPECT_NE(line->Find("error")->Text().find("exec: no such file"), std::string::npos);
  EXPECT_EQ(capture_->Count(kRetryFailedLine), 0u);
  // The resume is cleared all the same.
  EXPECT_EQ(task_.PriorSessionID, "");
  // The options are cleared before the outcome of the retry is known, so keeping the first result
  // does not bring the resume back.
  EXPECT_EQ(opts_.ResumeSessionID, "");
}

TEST_F(FreshRetryTest, RetryFailingWithoutASessionKeepsTheFirstResultWithBothUsages) {
  FakeRun first{.result = failedRun({{"m", {.InputTokens = 10}}})};
  first.result.ResumeRejected = true;
  // No SessionID is set, which is what makes this retry lose to the first result.
  FakeRun retry{.messages = {toolUse()}, .result = failedRun({{"m", {.InputTokens = 7}}})};
  retry.result.Error = "second failure";

  freshRetryOutcome out = Run({first, retry});
  EXPECT_EQ(out.result.Error, "resume rejected");
  EXPECT_TRUE(out.result.ResumeRejected);
  // Tokens spent on the discarded retry still count: 10 + 7 = 17, although the error and the flags
  // are those of the first run.
  EXPECT_EQ(out.result.Usage["m"].InputTokens, 17);
  EXPECT_EQ(out.toolCalls, 0) << "the tool calls of the kept run";
  EXPECT_EQ(out.retiredSessionID, "prior-1");
  auto line = capture_->Find(kRetryFailedLine);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, LogLevel::kWarn);
  EXPECT_EQ(line->Find("retry_status")->Text(), "failed");
  EXPECT_EQ(line->Find("retry_error")->Text(), "second failure");
  EXPECT_EQ(capture_->Count(kStartFailedLine), 0u);
}

TEST_F(FreshRetryTest, BriefProvidersTakeTheNewBriefUnlessItCannotBeWritten) {
  FakeRun first{.result = failedRun({})};
  first.result.ResumeRejected = true;

  // A default FakeRun finishes as "completed". With this provider the new brief has to arrive
  // through SystemPrompt, unlike the claude case, where the old value stays.
  freshRetryOutcome out = Run({first, FakeRun{}}, "kimi");
  EXPECT_EQ(out.result.Status, "completed");
  auto calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].opts.SystemPrompt, "old brief");
  EXPECT_FALSE(calls[1].opts.SystemPrompt.empty());
  EXPECT_EQ(capture_->Count(kReinjectFailedLine), 0u);
}

TEST_F(FreshRetryTest, BriefThatCannotBeWrittenKeepsTheSystemPrompt) {
  FakeRun first{.result = failedRun({})};
  first.result.ResumeRejected = true;

  // The "missing" directory is never created, so the brief cannot be written there, and the
  // failure must only be logged.
  freshRetryOutcome out = Run({first, FakeRun{}}, "kimi", (workDir_.path() / "missing").string());
  EXPECT_EQ(out.result.Status, "completed") << "the retry goes on";
  auto calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].opts.SystemPrompt, "old brief");
  auto line = capture_->Find(kReinjectFailedLine);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, LogLevel::kWarn);
}

TEST(ReconcileFreshRetryResult, PicksTheOutcomeAndReportsBothUsages) {
  // Differs on purpose from the 99 inside first.Usage. A sum of 1 + 2 = 3 proves that this map was
  // used; the result's own usage would give 101.
  const std::map<std::string, agent::TokenUsage> firstUsage = {{"m", {.InputTokens = 1}}};
  agent::Result first{.Status = "failed", .Error = "first", .Usage = {{"m", {.InputTokens = 99}}}};
  agent::Result retryFailedWithSession{.Status = "failed", .Error = "retry", .SessionID = "s2",
                                       .Usage = {{"m", {.InputTokens = 2}}}};
  agent::Result retryFailed{.Status = "failed", .Error = "retry", .Usage = {{"m", {.InputTokens = 2}}}};

  // A retry that established a session wins even though it failed.
  auto [r1, n1] = reconcileFreshRetryResult(firstUsage, 0, 3, Error(), first, retryFailedWithSession);
  EXPECT_EQ(r1.Error, "retry");
  EXPECT_EQ(n1, 3);
  EXPECT_EQ(r1.Usage.at("m").InputTokens, 3);

  auto [r2, n2] = reconcileFreshRetryResult(firstUsage, 0, 3, Error(), first, retryFailed);
  EXPECT_EQ(r2.Error, "first");
  EXPECT_EQ(n2, 0);
  EXPECT_EQ(r2.Usage.at("m").InputTokens, 3) << "the kept first usage, not the result's own";

  // A start error outranks everything in the retry's result: session "s2" is ignored, and its 2
  // tokens are not added, so the usage stays at 1.
  auto [r3, n3] = reconcileFreshRetryResult(firstUsage, 0, 3, Error::New("no start"), first, retryFailedWithSession);
  EXPECT_EQ(r3.Error, "first");
  EXPECT_EQ(n3, 0);
  EXPECT_EQ(r3.Usage, firstUsage);
}

}  // namespace
}  // namespace fresh_session_retry_test
}  // namespace kelm::daemon::task
