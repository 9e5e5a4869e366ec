/*
 * Checks how an agent's final result is turned into a task result, and how that result is written
 * as JSON. The classification tests build their input with two small helpers, run the real
 * classifiers, and replace just the rollout check with a recorder. Log output is captured where a
 * warning is part of the expected behaviour. Usage filtering is tested both directly and through
 * the classification, and the JSON tests compare exact text or parse it back. The recorder is
 * captured by reference, so it has to outlive the inputs built from it.
 */
#include "daemon/task/run/task_outcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/task_failure.h"
#include "base/gofmt.h"
#include "daemon/task/run/backend_run.h"

namespace kelm::daemon::task {
namespace task_outcome_test {
namespace {

using namespace std::chrono_literals;

// The hooks of the sibling stretches, replaced by recorders, so a test sees
// exactly what the outcome asked of them.
struct Hooks {
  // Owns its strings, because the id arrives as a view of a string local to classifyTaskOutcome,
  // which is gone by the time a test looks at the call.
  struct RolloutCall {
    std::string codexHome, sessionID;
    Duration budget{0};
  };
  std::vector<RolloutCall> rolloutCalls;
  // The answer the recorder gives. True by default, so tests that aren't about rollouts keep their
  // session id.
  bool rolloutPresent = true;
};

// The lambda refers to h, so h must be declared before the inputs and stay alive through the
// classification. The Codex home, prior session, Hermes flag and both durations keep their
// defaults until a test sets them.
taskOutcomeInputs inputs(std::string provider, Hooks& h) {
  taskOutcomeInputs in;
  in.provider = std::move(provider);
  in.workDir = "/ws/w1/abcd/workdir";
  in.envRoot = "/ws/w1/abcd";
  in.rolloutCheck = [&h](const Context&, const std::string& home, std::string_view id, Duration budget) {
    h.rolloutCalls.push_back({home, std::string(id), budget});
    return h.rolloutPresent;
  };
  return in;
}

// SessionID and Usage stay empty, so a test that doesn't set them gets no rollout check and no
// usage entries.
agent::Result result(std::string status, std::string output = "", std::string error = "") {
  agent::Result r;
  r.Status = std::move(status);
  r.Output = std::move(output);
  r.Error = std::move(error);
  return r;
}

// Takes one row for each way a status and text can combine, and compares status, comment, reason
// and warning. Rows that share a text but differ in provider, such as the two semantic inactivity
// timeouts, show that the provider decides the reason too.
TEST(ClassifyTaskOutcome, StatusTable) {
  const std::string overflow = "codex thread/resume failed: codex process exited: bufio.Scanner: token too long";
  const std::string compaction = "error: remote compact task failed: POST /v1/responses/compact 404";
  const std::string compactionNoted = annotateCodexRetiredCompaction(compaction, "codex");
  // Guards the two compaction rows: if the annotation left this text alone, the row expecting a
  // note and the row expecting none would prove the same thing.
  ASSERT_NE(compactionNoted, compaction);
  struct Case {
    std::string name, provider;
    agent::Result res;
    Duration agentTimeout{0};
    std::string wantStatus, wantComment, wantReason;
    std::string wantWarn;  // a warning that must be logged, if any
  };
  // The second row carries the error "ignored" and still expects an empty reason, since a
  // completed run's error isn't consulted. Rows for ordinary failures take their reason from
  // agent::Classify itself, so they follow the classifier instead of fixing its codes here.
  const Case cases[] = {
      {"completed with empty output", "claude", result("completed"), 0s, "completed", "", "", ""},
      {"completed with output", "claude", result("completed", "Done: fixed the bug.", "ignored"), 0s, "completed",
       "Done: fixed the bug.", "", ""},
      {"completed with fallback output", "claude", result("completed", "  I reached the iteration limit.\n"), 0s,
       "blocked", "  I reached the iteration limit.\n", "iteration_limit",
       "agent finished with poisoned fallback output, classifying as blocked"},
      {"timeout without text or agent timeout", "claude", result("timeout"), 0s, "blocked",
       "claude timed out after 0s", "timeout", ""},
      {"timeout without text names the configured limit", "gemini", result("timeout"), 90min, "blocked",
       "gemini timed out after 1h30m0s", "timeout", ""},
      {"codex timeout for lack of progress", "codex", result("timeout", "", "codex semantic inactivity timeout"), 0s,
       "blocked", "codex semantic inactivity timeout", "codex_semantic_inactivity",
       "agent timed out with resume-unsafe session, classifying as blocked"},
      {"same timeout text from another provider", "claude", result("timeout", "", "codex semantic inactivity timeout"),
       0s, "blocked", "codex semantic inactivity timeout", "timeout", ""},
      {"idle watchdog without text", "opencode", result("idle_watchdog"), 0s, "blocked",
       "agent produced no new messages for 5m0s and message queue was empty; force-stopped by idle watchdog",
       "idle_watchdog", ""},
      // A text the classifier would read as a rate limit stays the watchdog's.
      {"idle watchdog is never classified", "opencode", result("idle_watchdog", "", "429 rate limit exceeded"), 0s,
       "blocked", "429 rate limit exceeded", "idle_watchdog", ""},
      {"cancelled whatever the agent said", "claude", result("cancelled", "partial answer", "context canceled"), 0s,
       "cancelled", "task cancelled by server", "", ""},
      {"aborted without text", "hermes", result("aborted"), 0s, "blocked", "hermes execution aborted",
       agent::Classify("hermes execution aborted"), ""},
      {"unknown status", "claude", result("paused"), 0s, "blocked", "claude execution paused",
       agent::Classify("claude execution paused"), ""},
      {"poisoned provider error", "claude", result("failed", "", "API Error: 400 invalid_request_error"), 0s,
       "blocked", "API Error: 400 invalid_request_error", "api_invalid_request",
       "agent failed with a resume-unsafe error, retiring the session"},
      {"codex resume overflow", "codex", result("failed", "", overflow), 0s, "blocked", overflow + "",
       "codex_resume_oversized", "agent failed with a resume-unsafe error, retiring the session"},
      // The note follows the classification: the reason is read from the
      // agent's own text.
      {"codex compaction failure gets its note", "codex", result("failed", "", compaction), 0s, "blocked",
       compactionNoted, agent::Classify(compaction), ""},
      {"the note is Codex's alone", "claude", result("failed", "", compaction), 0s, "blocked", compaction,
       agent::Classify(compaction), ""},
      {"plain failure is classified", "claude", result("failed", "", "429 rate limit exceeded"), 0s, "blocked",
       "429 rate limit exceeded", agent::Classify("429 rate limit exceeded"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hooks h;
    auto in = inputs(c.provider, h);
    in.agentTimeout = c.agentTimeout;
    // Set for each row but visible just in the watchdog row without an error, where it is printed
    // as "5m0s".
    in.agentIdleWatchdog = 5min;
    auto capture = std::make_shared<CaptureHandler>();
    std::string retired;
    auto v = classifyTaskOutcome(Background(), c.res, in, retired, Logger(capture));
    EXPECT_EQ(v.result.Status, c.wantStatus);
    EXPECT_EQ(v.result.Comment, c.wantComment);
    EXPECT_EQ(v.result.FailureReason, c.wantReason);
    // Limits the reasons to a known set. The rows that call agent::Classify would accept whatever
    // it returns; this makes sure it is one of the listed codes or starts with "agent_error.".
    EXPECT_THAT(v.result.FailureReason, ::testing::AnyOf("", "timeout", "idle_watchdog", "iteration_limit",
                                                         "codex_semantic_inactivity", "api_invalid_request",
                                                         "codex_resume_oversized", ::testing::StartsWith("agent_error.")));
    // A row that names a warning must find it logged with the same reason the result carries. The
    // asserts stop the test before a missing record or attribute is dereferenced.
    if (!c.wantWarn.empty()) {
      auto rec = capture->Find(c.wantWarn);
      ASSERT_TRUE(rec.has_value());
      ASSERT_NE(rec->Find("failure_reason"), nullptr);
      EXPECT_EQ(rec->Find("failure_reason")->Text(), c.wantReason);
    } else {
      // Rows without a warning must log nothing at all. The streamed message is evaluated just
      // when the check fails, so front() is not reached on an empty list.
      EXPECT_TRUE(capture->Records().empty()) << capture->Messages().front();
    }
    EXPECT_EQ(v.result.WorkDir, "/ws/w1/abcd/workdir");
    EXPECT_EQ(v.result.EnvRoot, "/ws/w1/abcd");
    // No row sets a session id, so the rollout check isn't called and the flag keeps its default.
    EXPECT_FALSE(v.rolloutMissing);
    EXPECT_TRUE(retired.empty() || c.provider == "codex");
  }
}

TEST(ClassifyTaskOutcome, ResumeUnsafeTransportRetiresThePriorSessionOnce) {
  const auto overflow = result("failed", "", "thread/resume failed: bufio.Scanner: token too long");
  struct Case {
    std::string name, provider, prior, retiredBefore, wantRetired;
  };
  // The columns are the prior session, the value retired before the call, and the value expected
  // after it. In the third row both are set and the earlier "thr-retried" wins over "thr-prior",
  // since failedOutcome writes just into an empty string. In the last row claude gets the same
  // text, and its prior session stays unretired.
  const Case cases[] = {
      {"retires the prior session", "codex", "thr-prior", "", "thr-prior"},
      {"keeps the session a fresh retry retired", "codex", "", "thr-retried", "thr-retried"},
      {"keeps an earlier retirement over the prior", "codex", "thr-prior", "thr-retried", "thr-retried"},
      {"nothing to retire without a prior session", "codex", "", "", ""},
      {"another provider's text is not read", "claude", "sess-prior", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hooks h;
    auto in = inputs(c.provider, h);
    in.priorSessionID = c.prior;
    // Passed by reference and updated in place, so it has to start with the value an earlier retry
    // would have left there.
    std::string retired = c.retiredBefore;
    classifyTaskOutcome(Background(), overflow, in, retired, Logger());
    EXPECT_EQ(retired, c.wantRetired);
  }
  // A poisoned history is reported but retires nothing: the prompt, not the
  // session store, carried the bad input.
  Hooks h;
  auto in = inputs("codex", h);
  in.priorSessionID = "thr-prior";
  std::string retired;
  // The poisoned check matches first, so the transport check, the one place that retires a
  // session, is skipped even though a prior session is set.
  auto v = classifyTaskOutcome(Background(), result("failed", "", "invalid_request_error (400)"), in, retired, Logger());
  EXPECT_EQ(v.result.FailureReason, "api_invalid_request");
  EXPECT_EQ(retired, "");
}

TEST(ClassifyTaskOutcome, HermesNoteOnlyForAnUnconfiguredProviderOnItsOwnHome) {
  const std::string text = "Error: No LLM provider configured. Run hermes setup.";
  // Makes sure the sample text is recognised at all; otherwise the first row would fail for a
  // reason that has nothing to do with the note's conditions.
  ASSERT_TRUE(agent::ProviderUnconfigured(text));
  struct Case {
    std::string provider;
    bool hermesHome;
    std::string error;
    bool wantNote;
  };
  // The first row meets the three conditions for the note. Each later row breaks just one of them:
  // no Hermes home of its own, another provider, or an error that isn't about a missing provider.
  const Case cases[] = {
      {"hermes", true, text, true},
      {"hermes", false, text, false},
      {"claude", true, text, false},
      {"hermes", true, "hermes crashed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.error + (c.hermesHome ? " home" : " no home"));
    Hooks h;
    auto in = inputs(c.provider, h);
    in.hasHermesHome = c.hermesHome;
    std::string retired;
    auto v = classifyTaskOutcome(Background(), result("failed", "", c.error), in, retired, Logger());
    std::string want = c.error + (c.wantNote ? std::string(hermesHomeNote()) : "");
    // The reason is read from the agent's own text, not the note.
    EXPECT_EQ(v.result.Comment, want);
    EXPECT_EQ(v.result.FailureReason, agent::Classify(c.error));
  }
  // Fixes the exact wording, including the leading space: the note is appended straight to the
  // error text, with no separator added in between.
  EXPECT_EQ(hermesHomeNote(),
            " [kelm] hermes did not read the HERMES_HOME your shell uses: this task ran against a per-task overlay, "
            "seeded from the home the daemon process resolved. The daemon log line \"hermes home resolved\" for this "
            "task names that source home \u2014 if your hermes config lives somewhere else, set HERMES_HOME in the "
            "agent's custom_env to point at it.");
}

TEST(ClassifyTaskOutcome, MissingRolloutWithholdsTheSessionWhateverTheStatus) {
  // These four statuses take different branches of classifyTaskOutcome, which shows that the
  // session is withheld before the status is looked at.
  for (std::string status : {"completed", "failed", "timeout", "cancelled"}) {
    SCOPED_TRACE(status);
    Hooks h;
    h.rolloutPresent = false;
    auto in = inputs("codex", h);
    in.codexHome = "/ws/w1/abcd/codex-home";
    auto res = result(status, "out");
    res.SessionID = "019a-thread";
    auto capture = std::make_shared<CaptureHandler>();
    std::string retired;
    auto v = classifyTaskOutcome(Background(), res, in, retired, Logger(capture));
    EXPECT_EQ(v.result.SessionID, "");
    EXPECT_TRUE(v.rolloutMissing);
    // One call per classification: a second could double the wait. The assert also protects the
    // indexing below.
    ASSERT_EQ(h.rolloutCalls.size(), 1u);
    EXPECT_EQ(h.rolloutCalls[0].codexHome, "/ws/w1/abcd/codex-home");
    EXPECT_EQ(h.rolloutCalls[0].sessionID, "019a-thread");
    EXPECT_EQ(h.rolloutCalls[0].budget, 2s);
    auto rec = capture->Find(
        "codex session rollout not present in task CODEX_HOME; withholding resume pointer and flagging continuity gap");
    ASSERT_TRUE(rec.has_value());
    // The warning carries the agent's status, not the task's: a failed run is logged as "failed"
    // although its result says "blocked".
    EXPECT_EQ(rec->Find("status")->Text(), status);
  }
  // Present: the session stays; no session: nothing is checked.
  Hooks h;
  // The Codex home is empty here, yet the recorder is still called: classifyTaskOutcome leaves the
  // empty-home case to the hook and skips the call just for an empty session id.
  auto in = inputs("codex", h);
  auto res = result("completed", "out");
  res.SessionID = "019a-thread";
  std::string retired;
  auto v = classifyTaskOutcome(Background(), res, in, retired, Logger());
  EXPECT_EQ(v.result.SessionID, "019a-thread");
  EXPECT_FALSE(v.rolloutMissing);
  res.SessionID.clear();
  // Drops the call recorded by the previous classification, so the check below counts just the one
  // without a session.
  h.rolloutCalls.clear();
  classifyTaskOutcome(Background(), res, in, retired, Logger());
  EXPECT_TRUE(h.rolloutCalls.empty());
}

TEST(TaskUsageEntries, LeavesOutModelsThatUsedNothing) {
  // Covers both edges of the filter: -5 ticks alone is dropped, 7 ticks alone is kept, and a
  // single cache counter is enough to stay. The "full" entry uses five different numbers so that
  // two swapped fields would show up in the comparison.
  std::map<std::string, agent::TokenUsage> usage = {
      {"all-zero", {}},
      {"negative-cost-only", {.CostUSDTicks = -5}},
      {"cost-only", {.CostUSDTicks = 7}},
      {"cache-read-only", {.CacheReadTokens = 3}},
      {"full", {1, 2, 3, 4, 5}},
  };
  auto got = taskUsageEntries("claude", usage);
  std::vector<std::string> models;
  for (const auto& e : got) {
    EXPECT_EQ(e.Provider, "claude");
    models.push_back(e.Model);
  }
  // Compared without order because callers are not promised one, even though the entries follow
  // the map today.
  EXPECT_THAT(models, ::testing::UnorderedElementsAre("cost-only", "cache-read-only", "full"));
  auto full = std::find_if(got.begin(), got.end(), [](const auto& e) { return e.Model == "full"; });
  EXPECT_EQ(*full, (TaskUsageEntry{"claude", "full", 1, 2, 3, 4, 5}));

  // The outcome carries the list, whatever the status.
  Hooks h;
  auto in = inputs("claude", h);
  auto res = result("cancelled");
  res.Usage = usage;
  std::string retired;
  // Three of the five models survive the filter, and a cancelled run still reports them.
  EXPECT_EQ(classifyTaskOutcome(Background(), res, in, retired, Logger()).result.Usage.size(), 3u);
}

TEST(TaskResultJSON, MemberOrderAndOmissions) {
  TaskResult r;
  r.Status = "blocked";
  // This and the next three fields are set so that the exact comparison below fails if one of them
  // ever reaches the JSON.
  r.EnvRoot = "/root";
  r.FailureReason = "timeout";
  r.SessionRolloutMissing = true;
  r.RetiredSessionID = "old";
  std::string out;
  AppendJSON(out, r);
  EXPECT_EQ(out, R"({"status":"blocked","comment":""})");

  r.Comment = "a <b> & c";
  r.BranchName = "kelm/t1";
  r.EnvType = "local";
  r.SessionID = "s1";
  r.WorkDir = "/w";
  r.DurableWorkDir = "/home/u/proj";
  // The last value, a cost of zero, has no member in the expected JSON, while the four token
  // counters appear there.
  r.Usage = {TaskUsageEntry{"claude", "m", 1, 2, 3, 4, 0}};
  out.clear();
  AppendJSON(out, r);
  EXPECT_EQ(out,
            R"({"status":"blocked","comment":"a \u003cb\u003e \u0026 c","branch_name":"kelm/t1","env_type":"local",)"
            R"("session_id":"s1","work_dir":"/w","durable_work_dir":"/home/u/proj","usage":[{"provider":"claude",)"
            R"("model":"m","input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":4}]})");
}

TEST(TaskResultJSON, AnyAgentOutputBecomesValidJSON) {
  // The bytes 0xff and 0xfe can't occur in valid UTF-8. The quotes, the control character and the
  // line break each need escaping inside a JSON string.
  std::string comment = "ok \xff\xfe bad bytes, \"quotes\", \x01 control, line\nbreak";
  // Adds 1,048,576 bytes, so a long output is covered as well.
  comment += std::string(1 << 20, 'x');
  TaskResult r;
  r.Status = "completed";
  r.Comment = comment;
  std::string out;
  AppendJSON(out, r);
  // Parsing without exceptions returns a discarded value on bad JSON, which the next line reports
  // as an ordinary test failure.
  auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(parsed.is_discarded());
  const std::string back = parsed["comment"].get<std::string>();
  // The comment has 48 + 1,048,576 = 1,048,624 bytes. Two bad bytes leave and two three-byte
  // replacements come in, so 1,048,628 are expected back.
  EXPECT_EQ(back.size(), comment.size() - 2 + 2 * 3);  // each invalid byte became U+FFFD
  EXPECT_TRUE(back.starts_with("ok \xef\xbf\xbd\xef\xbf\xbd bad bytes, \"quotes\", \x01 control, line\nbreak"));
}

}  // namespace
}  // namespace task_outcome_test
}  // namespace kelm::daemon::task
