/*
 * Pins the watchdog limits, stderr classification, error texts, retry rule, first-item record,
 * activity text and retry backoff to exact values. Most tests are tables of inputs and expected
 * results run through one function, and a failing row is identified by the text streamed after the
 * check. The expected strings are complete error messages, so any change of wording in the code
 * has to be repeated here. Times are built by hand and no process is started, so results do not
 * depend on the real clock.
 */
#include "agent/codex/codex_diagnostics.h"

#include <gtest/gtest.h>

#include "agent/codex/codex_backend.h"
#include "base/gofmt.h"

namespace kelm::agent {
namespace codex_diagnostics_test {
namespace {

using namespace std::chrono_literals;

TEST(CodexWatchdogLimits, FirstItemTimeoutFollowsTheSemanticLimit) {
  struct Case {
    Duration semantic, firstTurn, want;
  };
  // Columns are the semantic limit, the explicit first-turn limit and the expected result. Zero
  // means the option is not set.
  const Case cases[] = {
      {0s, 0s, 60s},           // the 600 s default is above 60 s
      {30s, 0s, 24s},          // 4/5 of a short semantic limit
      {60s, 0s, 48s},          // 60 s itself still counts as short
      {61s, 0s, 60s},
      {30s, 45s, 45s},         // the explicit option wins
      {Duration(1), 0s, Duration(1)},  // 4/5 of 1 ns rounds to 0: S itself
  };
  for (const auto& c : cases) {
    ExecOptions o;
    o.SemanticInactivityTimeout = c.semantic;
    o.FirstTurnNoProgressTimeout = c.firstTurn;
    EXPECT_EQ(codexFirstItemTimeout(o), c.want) << FormatDuration(c.semantic) << " " << FormatDuration(c.firstTurn);
  }
  // Options left at their defaults must give the 600 s limit.
  EXPECT_EQ(codexSemanticInactivityTimeout(ExecOptions{}), 600s);
}

TEST(CodexStderr, Classification) {
  struct Case {
    const char* text;
    bool timeout;
    codexStderrClassification want;
  };
  // The four expected numbers are model refresh failures, refresh timeouts, MCP transport lines
  // and the bare timeout. In the third row the middle line reports no failure, so three lines give
  // a count of 2. The last rows show that the bare timeout needs the timeout flag and no
  // recognized cause, and that empty text still qualifies.
  const Case cases[] = {
      {"ERROR Failed to refresh available models: network down", true, {1, 0, 0, 0}},
      {"failed to refresh available models: timeout waiting for child process to exit", false, {1, 1, 0, 0}},
      {"mcp client for `files` transport closed\nmcp transport ready\nMCP Transport error here", true, {0, 0, 2, 0}},
      {"something else entirely", true, {0, 0, 0, 1}},
      {"something else entirely", false, {0, 0, 0, 0}},
      {"", true, {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyCodexStartupStderr(c.text, c.timeout), c.want) << c.text;
  }
}

TEST(CodexDiagnostics, TimeoutTexts) {
  // Fields are given by position: kind, limit, last activity, thread, turn, model, version. The
  // empty turn and the one-blank model exercise the two different fallbacks.
  codexTimeoutDiagnostic kind1{kCodexDiagSemanticInactivity, 30s, "status:running", "th1", "", " ", "0.101.0"};
  EXPECT_EQ(buildCodexTimeoutDiagnosticError("", kind1),
            "codex semantic inactivity timeout after 30s without agent progress (last activity: status:running; "
            "codex_version=\"0.101.0\" thread_id=\"th1\" turn_id=\"unknown\" model=\"default(empty)\")");

  codexTimeoutDiagnostic kind2{kCodexDiagNoFirstItem, 60s, "", "", "T1", "gpt-5", ""};
  // The expected text has no control byte, so this also checks that the sanitizer removes it. The
  // hex escape ends before "w", which is not a hex digit.
  std::string text = buildCodexTimeoutDiagnosticError("\x01warn: failed to refresh available models", kind2);
  EXPECT_EQ(text,
            "codex app-server no progress timeout after 1m0s: received turn start but no item, message, tool, "
            "turn/completed, or error event (codex_version=\"unknown\" thread_id=\"unknown\" turn_id=\"T1\" "
            "model=\"gpt-5\"); diagnosis: Codex could not load its model catalog, which blocks the first turn. This "
            "is usually a transient network failure reaching the Codex service. Check network/proxy connectivity and "
            "retry the task, or switch to another runtime while the Codex service is unreachable; codex stderr: "
            "warn: failed to refresh available models");
  // Secrets on standard error never reach the text.
  EXPECT_EQ(buildCodexTimeoutDiagnosticError("Authorization: Bearer abc", kind1).find("abc"), std::string::npos);
}

TEST(CodexDiagnostics, InitializeFailureRetryRule) {
  // This error is neither a plain deadline nor a cancellation, so the first three rows rely on the
  // timeout flag to keep "boom" out of the text.
  Error timeout = Error::Make<codexHandshakeTimeoutError>("initialize", 30s);
  struct Case {
    Error err;
    bool timeout, activity, reaped;
    std::string wantText;
    bool wantRetry;
  };
  const std::string hs = "codex initialize failed: codex app-server handshake timeout: initialize did not respond after 30s";
  // Columns after the error are timeout, activity and reaped. Only the first row may be retried;
  // the next two each break one condition. The fourth fails without a timeout and so shows
  // standard error, and the last is a cancellation, which hides it.
  const Case cases[] = {
      {timeout, true, false, true, hs, true},
      {timeout, true, true, true, hs, false},
      {timeout, true, false, false, hs + "; retry suppressed: process cleanup/reap not confirmed", false},
      {Errorf("initialize: bad (code=-1)"), false, false, true,
       "codex initialize failed: initialize: bad (code=-1); codex stderr: boom", false},
      {ErrCanceled(), false, false, true, "codex initialize failed: context canceled", false},
  };
  for (const auto& c : cases) {
    auto f = codexInitializeFailureText(c.err, c.timeout, c.activity, c.reaped, "boom");
    EXPECT_EQ(f.text, c.wantText);
    EXPECT_EQ(f.retrySafe, c.wantRetry) << c.wantText;
  }
}

TEST(CodexDiagnostics, ObservationKeepsTheFirstStartAndFinish) {
  codexFirstItemWaitObservation o;
  // Shifted away from the default TimePoint, which the record reads as "not started".
  TimePoint t0 = TimePoint{} + 1000s;
  o.finish(t0, "progress", {});  // before start: ignored
  EXPECT_FALSE(o.snapshot().present);
  o.start(t0, "T1");
  o.start(t0 + 5s, "T2");
  // Ends 3 s after the first start. Had the second start at 5 s won, the wait would be negative
  // and the turn T2.
  o.finish(t0 + 3s, "turn_failed", {1, 0, 0, 0});
  o.finish(t0 + 9s, "progress", {});
  auto s = o.snapshot();
  ASSERT_TRUE(s.present);
  EXPECT_EQ(s.turnID, "T1");
  EXPECT_EQ(s.wait, 3s);
  EXPECT_EQ(s.outcome, "turn_failed");
  // Shows that the classification comes from the winning finish, as the later one carried only
  // zeros.
  EXPECT_EQ(s.stderrClass.modelRefreshFailure, 1);
}

TEST(CodexDiagnostics, SemanticActivityText) {
  auto m = [](std::string type, std::string tool, std::string status) {
    Message msg;
    msg.Type = std::move(type);
    msg.Tool = std::move(tool);
    msg.Status = std::move(status);
    return msg;
  };
  EXPECT_EQ(describeCodexSemanticActivity(m("status", "", "running")), "status:running");
  EXPECT_EQ(describeCodexSemanticActivity(m("status", "", "")), "status");
  EXPECT_EQ(describeCodexSemanticActivity(m("tool-use", "exec_command", "")), "tool-use:exec_command");
  EXPECT_EQ(describeCodexSemanticActivity(m("tool-result", "", "")), "tool-result");
  // Tool and status are both set here and both ignored, because only status and tool messages use
  // them.
  EXPECT_EQ(describeCodexSemanticActivity(m("text", "x", "running")), "text");
}

TEST(CodexRetry, BackoffRanges) {
  // The values hit both ends of the ranges: 0 gives 75 ms and 500 ms, while 999 gives 75 + 49 =
  // 124 ms and 500 + 999 = 1499 ms. The long value ends in 789 and gives 114 ms and 1289 ms.
  for (int64_t now : {int64_t(0), int64_t(49), int64_t(1'700'000'000'123'456'789), int64_t(999)}) {
    Duration init = codexRetryBackoff(kCodexRetryInitialize, now);
    EXPECT_GE(init, 75ms);
    EXPECT_LE(init, 124ms);
    EXPECT_EQ(init, std::chrono::milliseconds(75 + now % 50));
    Duration refresh = codexRetryBackoff(kCodexRetryModelCatalogRefresh, now);
    EXPECT_GE(refresh, 500ms);
    EXPECT_LE(refresh, 1499ms);
    EXPECT_EQ(refresh, std::chrono::milliseconds(500 + now % 1000));
  }
}

}  // namespace
}  // namespace codex_diagnostics_test
}  // namespace kelm::agent
