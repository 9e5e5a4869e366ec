/*
 * Checks the reasonix backend on two levels. The fixture tests play a scripted agent, a JSON list
 * of expected requests, replies and notifications, and compare the run's result and the requests
 * it recorded. The plain tests call the usage tracker and the permission policy directly with
 * table cases. The helpers at the top build the messages both levels share, and most expected
 * usage figures derive from the single turn in kTurn, so changing its numbers changes expectations
 * throughout.
 */
#include "agent/backends/reasonix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/backends/acp/acp_backend_test_fixture.h"

namespace kelm::agent {
namespace reasonix_test {
namespace {

using namespace acp_test;
using ::testing::StartsWith;

// Builds the initialize reply with the two extension versions. A 0 leaves the extension out
// altogether, so capabilities(0, 2) stands for a missing status extension next to an unsupported
// update version.
json capabilities(int status, int update) {
  json meta = json::object();
  if (status) meta[std::string(kReasonixStatusExtension)] = {{"schemaVersion", status}};
  if (update) meta[std::string(kReasonixStatusUpdateExtension)] = {{"schemaVersion", update}};
  return answer("initialize", {{"protocolVersion", 1}, {"agentCapabilities", {{"_meta", meta}}}});
}
// Both versions are 1, the one combination that logs no capability warning.
const json kInit = capabilities(1, 1);

// Returns the bare params, so the tracker tests can pass them in directly, while statusUpdate
// wraps them as a notification. Schema 1 is the version the tracker accepts.
json statusParams(uint64_t seq, const json& turn, const std::string& model = "m1", int schema = 1) {
  return {{"schemaVersion", schema},
          {"sequence", seq},
          {"status", {{"model", model}, {"usage", {{"turn", turn}}}}}};
}
// Counts as 800 input tokens (1000 - 200, as no misses are reported), 50 output, 200 cached and
// 0.0123 * 1e10 = 123000000 ticks. The lower-case currency also covers the case-blind comparison.
const json kTurn = {{"promptTokens", 1000},  {"completionTokens", 50}, {"cacheHitTokens", 200},
                    {"cacheMissTokens", 0},  {"estimatedCost", 0.0123}, {"currency", "usd"}};
json statusUpdate(uint64_t seq, const json& turn = kTurn) {
  return notify(std::string(kReasonixStatusUpdateExtension), statusParams(seq, turn));
}

class ReasonixBackendTest : public ACPBackendTest<reasonixBackend> {
 protected:
  ReasonixBackendTest() : ACPBackendTest("reasonix", "reasonix") {}
};

// Covers one full run: launch arguments, the prompt as sent, tool names from titles, and usage
// taken from a status update because the prompt reply carries none.
TEST_F(ReasonixBackendTest, ArgumentsNoSystemPromptAndStatusUsage) {
  json scenario = {kInit,
                   {{"expect", "session/new"}},
                   statusUpdate(9),  // before the prompt: not counted
                   {{"reply_to", "session/new"}, {"result", {{"sessionId", "s1"}}}},
                   kHoldPrompt,
                   toolCall("c1", "Run Shell Command: npm test", {{"command", "npm test"}}),
                   toolCall("c2", "Apply Diff", {{"path", "a.go"}}),
                   statusUpdate(5),
                   chunk("done"),
                   replyPrompt("end_turn"),
                   kEOF};
  ExecOptions opts;
  // The backend's spec turns system prompts off, so this text must not turn up in the prompt
  // checked below.
  opts.SystemPrompt = "never sent";
  // Four of these collide with what the backend pins or controls: --profile with its value,
  // --model=x, --workspace-only and acp. Only --verbose may get through.
  opts.CustomArgs = {"--profile", "fast", "--verbose", "--model=x", "--workspace-only", "acp"};
  Outcome o = Run(scenario, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  // The pinned arguments come first and keep their values, and --workspace-only appears once
  // although the caller passed it as well.
  EXPECT_EQ(o.record.argv,
            (std::vector<std::string>{exe_, "acp", "--profile", "balanced", "--planner", "auto", "--sandbox-network",
                                      "auto", "--sandbox-bash", "auto", "--workspace-only", "--verbose"}));
  // One warning for each blocked argument; "fast" goes with --profile and is not counted
  // separately.
  EXPECT_EQ(capture_->Count("custom_args: blocked protocol-critical flag, skipping"), 4u);
  // The first text block is the task alone, with no system prompt put in front.
  EXPECT_EQ(o.requests("session/prompt").at(0)["params"]["prompt"][0]["text"], "do the task");
  // Asserted rather than expected, because the next lines index into the messages.
  ASSERT_GE(o.messages.size(), 2u);
  EXPECT_EQ(o.messages[0].Tool, "terminal");
  EXPECT_EQ(o.messages[1].Tool, "apply_diff");
  // The status update of sequence 9 came before the prompt: had it counted,
  // sequence 5 would have been refused as older.
  EXPECT_EQ(o.result.Usage,
            (std::map<std::string, TokenUsage>{
                {"m1", {.InputTokens = 800, .OutputTokens = 50, .CacheReadTokens = 200, .CostUSDTicks = 123'000'000}}}));
  EXPECT_FALSE(capture_->Find("reasonix ACP status capabilities are unavailable or incompatible; usage and cost "
                              "reporting may be incomplete")
                   .has_value());
}

// Checks both choices of the usage hook: which source supplies the numbers and which name they are
// filed under.
TEST_F(ReasonixBackendTest, UsageKeyAndProtocolUsageFirst) {
  struct Case {
    std::string model;
    json promptUsage;
    std::map<std::string, TokenUsage> want;
  };
  // The first case has a model but no usage in the reply, so the tracker's numbers appear under
  // the trimmed name. The second has usage in the reply but no model, so those numbers appear
  // under the name the tracker saw.
  const Case cases[] = {
      {" pinned ", json::object(),
       {{"pinned", {.InputTokens = 800, .OutputTokens = 50, .CacheReadTokens = 200, .CostUSDTicks = 123'000'000}}}},
      // The protocol's usage wins; the tracker's model still names it.
      {"", {{"usage", {{"inputTokens", 4}, {"outputTokens", 2}}}}, {{"m1", {.InputTokens = 4, .OutputTokens = 2}}}},
  };
  for (const auto& c : cases) {
    // The capabilities are deliberately incompatible. The status update is still counted in the
    // first case, which shows that the warning does not switch tracking off.
    json scenario = {capabilities(0, 2), sessionNew()};
    // session/set_model belongs in the script only when a model is given; with an empty model the
    // scenario goes straight on to the prompt.
    if (!c.model.empty()) scenario.push_back(answer("session/set_model", json::object()));
    for (const json& s : {kHoldPrompt, statusUpdate(1), replyPrompt("end_turn", c.promptUsage), kEOF}) {
      scenario.push_back(s);
    }
    ExecOptions opts;
    opts.Model = c.model;
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    EXPECT_EQ(o.result.Usage, c.want);
    // The logged field is compared as text, hence "2" and not a number.
    EXPECT_EQ(field("reasonix ACP status capabilities are unavailable or incompatible; usage and cost reporting may be "
                    "incomplete",
                    "status_update_schema_version"),
              "2");
  }
}

// The first half varies one field of kTurn at a time; the second feeds several notifications to a
// single tracker to check what may replace what.
TEST(ReasonixStatusTest, TrackerRules) {
  // Has no cost, so it is the expected value wherever the cost must be dropped while the tokens
  // still count.
  const TokenUsage base = {.InputTokens = 800, .OutputTokens = 50, .CacheReadTokens = 200};
  // Both helpers take the turn by value and change the copy, so kTurn stays the same for the next
  // case.
  auto with = [](json turn, const std::string& key, json v) {
    turn[key] = std::move(v);
    return turn;
  };
  auto without = [](json turn, const std::string& key) {
    turn.erase(key);
    return turn;
  };
  struct Case {
    std::string name;
    json turn;
    TokenUsage want;
  };
  // A reported miss count wins over the subtraction: 300 misses give 300 input tokens, although
  // 1000 - 200 would be 800.
  TokenUsage miss300 = base;
  miss300.InputTokens = 300;
  miss300.CostUSDTicks = 123'000'000;
  // Prompt 100 minus 200 hits would be -100, so the input falls back to the full prompt of 100.
  TokenUsage hitAbovePrompt = {.InputTokens = 100, .OutputTokens = 50, .CacheReadTokens = 200, .CostUSDTicks = 123'000'000};
  TokenUsage half = base;
  half.CostUSDTicks = 2;  // 1.5e-10 dollars: half a tick rounds up
  // The cost at the bound equals the limit exactly and must be left out, since the comparison is
  // strict. The last case has blanks around the currency as well as lower-case letters.
  const Case cases[] = {
      {"cache misses", with(kTurn, "cacheMissTokens", 300), miss300},
      {"hits above prompt", with(kTurn, "promptTokens", 100), hitAbovePrompt},
      {"EUR", with(kTurn, "currency", "EUR"), base},
      {"no currency", without(kTurn, "currency"), base},
      {"null cost", with(kTurn, "estimatedCost", nullptr), base},
      {"negative cost", with(kTurn, "estimatedCost", -1.0), base},
      {"cost at the bound", with(kTurn, "estimatedCost", 922337203.6854776), base},
      {"half a tick", with(kTurn, "estimatedCost", 1.5e-10), half},
      {"US$", with(kTurn, "currency", " us$ "), {.InputTokens = 800, .OutputTokens = 50, .CacheReadTokens = 200,
                                                  .CostUSDTicks = 123'000'000}},
  };
  const std::string method(kReasonixStatusUpdateExtension);
  for (const auto& c : cases) {
    // A new tracker for each case, so the fixed sequence 1 is accepted and nothing is left over
    // from the case before.
    reasonixStatusUsageTracker t;
    t.observe(method, statusParams(1, c.turn).dump());
    EXPECT_EQ(t.snapshot().first, c.want) << c.name;
  }
  // Order, schema and method.
  reasonixStatusUsageTracker t;
  // The blanks around the model name are there to be trimmed; the check below expects "m1".
  t.observe(method, statusParams(5, kTurn, " m1 ").dump());
  // Sequence 4 comes after 5 and must change neither the usage nor the model.
  t.observe(method, statusParams(4, with(kTurn, "completionTokens", 1), "old").dump());
  EXPECT_EQ(t.snapshot().first.OutputTokens, 50);
  EXPECT_EQ(t.snapshot().second, "m1");
  // The same sequence again is accepted, because only a lower one counts as older.
  t.observe(method, statusParams(5, with(kTurn, "completionTokens", 7), "").dump());
  EXPECT_EQ(t.snapshot().first.OutputTokens, 7);  // replaced whole, also the model
  EXPECT_EQ(t.snapshot().second, "");
  // This and the next three notifications use sequence 6, which is newer than the stored 5, so
  // each can be turned away only for its own fault: schema 2, another method name, a status that
  // is no object, and a cost given as a string.
  t.observe(method, statusParams(6, with(kTurn, "completionTokens", 9), "m2", 2).dump());
  t.observe("session/status_update", statusParams(6, with(kTurn, "completionTokens", 9)).dump());
  t.observe(method, R"({"schemaVersion":1,"sequence":6,"status":"nope"})");
  t.observe(method, statusParams(6, with(kTurn, "estimatedCost", "NaN")).dump());
  // Still the 7 of the last accepted update; any of the four getting through would have shown 9,
  // 50 or 0.
  EXPECT_EQ(t.snapshot().first.OutputTokens, 7);
}

// A null meta leaves "_meta" out entirely, which is different from sending one that cannot be
// decoded.
json permission(const std::string& callID, const std::string& title, const json& options, const json& meta = nullptr) {
  json call = {{"toolCallId", callID}, {"title", title}};
  if (!meta.is_null()) call["_meta"] = meta;
  return {{"sessionId", "s1"}, {"toolCall", call}, {"options", options}};
}

// Runs each request through both the policy and the metadata check, since the two must agree on
// what counts as interactive or undecodable.
TEST(ReasonixPermissionTest, Policy) {
  // The reject kind has blanks and capitals, so each case that expects "deny" also covers the
  // trimmed, case-blind match.
  const json allowReject = json::array({{{"optionId", "allow"}, {"kind", "allow_once"}},
                                        {{"optionId", "deny"}, {"kind", " REJECT_once "}}});
  // Without a reject option a refused request stays unanswered: the id is empty and answered is
  // false, and the allow option must not be picked instead.
  const json allowOnly = json::array({{{"optionId", "allow"}, {"kind", "allow_once"}}});
  // The call id used with these options does not start with "ask-", so "q:cancel" alone makes the
  // request interactive. It is also the reject_once option and therefore the answer.
  const json cancelOption = json::array({{{"optionId", "q:answer"}, {"kind", "allow_once"}},
                                         {{"optionId", "q:cancel"}, {"kind", "reject_once"}}});
  const std::string vendor(kReasonixVendorDomain);
  const std::string refusal =
      "Reasonix requested interactive user input, which is unavailable in an unattended Tevalon task";
  // id, granted, answered and refusal are the policy's four results in order; missing is what
  // reasonixPermissionMetadataMissing must return for the same params.
  struct Case {
    std::string name;
    json params;
    std::string id;
    bool granted, answered;
    std::string refusal;
    bool missing;
  };
  // Interactive requests carry no metadata here and still expect missing to be false, as they are
  // sorted out before it is looked at. Protected and fresh calls are rejected with an empty
  // refusal, so they do not fail the run.
  const Case cases[] = {
      {"ask-", permission("ask-7", " Which DB? ", allowReject), "deny", false, true, refusal + ": Which DB?", false},
      {":cancel option", permission("c1", "", cancelOption), "q:cancel", false, true, refusal, false},
      {"ask- without reject", permission("ask-8", "", allowOnly), "", false, false, refusal, false},
      {"protected tool", permission("c2", "t", allowReject, {{vendor, {{"tool", " config_write "}}}}), "deny", false,
       true, "", false},
      {"fresh", permission("c3", "t", allowReject, {{vendor, {{"tool", "edit"}, {"fresh", true}}}}), "deny", false,
       true, "", false},
      {"protected, no reject option", permission("c4", "t", allowOnly, {{vendor, {{"tool", "remember"}}}}), "", false,
       false, "", false},
      {"ordinary tool", permission("c5", "t", allowReject, {{vendor, {{"tool", "edit"}}}}), "allow", true, true, "",
       false},
      {"missing metadata", permission("c6", "t", allowReject), "allow", true, true, "", true},
      {"undecodable metadata", permission("c7", "t", allowReject, {{vendor, "x"}}), "allow", true, true, "", true},
      {"params that do not decode", json{{"toolCall", "x"}}, "", false, false, "", false},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message, which the checks below do not do themselves.
    SCOPED_TRACE(c.name);
    auto [id, granted, answered, why] = selectReasonixPermissionOption(c.params.dump());
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(granted, c.granted);
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(why, c.refusal);
    EXPECT_EQ(reasonixPermissionMetadataMissing(c.params.dump()), c.missing);
  }
  // A long title is cut at 240 code points, never inside a character.
  std::string title;
  // Each "é" takes two bytes, so a cut at 240 bytes would leave just 120 characters and fail the
  // comparison.
  for (int i = 0; i < 300; ++i) title += "é";
  auto [id, granted, answered, why] = selectReasonixPermissionOption(permission("ask-1", title, allowReject).dump());
  std::string want240;
  for (int i = 0; i < 240; ++i) want240 += "é";
  EXPECT_EQ(why, refusal + ": " + want240 + "…");
}

// Follows a refusal through the whole run: the agent asks, gets a rejection and ends its turn
// normally, yet the result must be a failure with the refusal as its error.
TEST_F(ReasonixBackendTest, InteractiveRefusalFailsAnEndTurnRun) {
  // 300 characters exceed the limit of 240, so the error must end in the ellipsis.
  std::string title(300, 'q');
  json scenario = {kInit,
                   sessionNew(),
                   kHoldPrompt,
                   {{"request", "session/request_permission"},
                    {"params", permission("ask-7", title,
                                          json::array({{{"optionId", "allow"}, {"kind", "allow_once"}},
                                                       {{"optionId", "deny"}, {"kind", "reject_once"}}}))}},
                   chunk("asked"),
                   replyPrompt("end_turn"),
                   kEOF};
  Outcome o = Run(scenario, {});
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error,
            "Reasonix requested interactive user input, which is unavailable in an unattended Tevalon task: " +
                std::string(240, 'q') + "…");
  std::vector<nlohmann::json> answers;
  for (const auto& l : o.record.stdin_lines) {
    // A line with an id but no method is a JSON-RPC response. That separates the client's answers
    // from its own requests, which carry both.
    if (l.is_object() && l.contains("id") && !l.contains("method")) answers.push_back(l);
  }
  // Exactly one answer for the one request; the index below relies on it.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["outcome"]["optionId"], "deny");
}

// Each case scripts the one step that goes wrong and checks the status, the exact text and whether
// the saved session was rejected.
TEST_F(ReasonixBackendTest, FailureTexts) {
  struct Case {
    std::string name;
    json steps;
    // Starts the run with a saved session id, so the script answers session/resume in place of
    // session/new.
    bool resume;
    std::string status, error;
    bool rejected;
  };
  // Both the lease conflict and the missing session fail the resume, but only the missing one sets
  // rejected. The expected texts repeat the method after the prefix because the error's own
  // message begins with it.
  const Case cases[] = {
      {"lease conflict",
       json::array({refuse("session/resume", -32600, "Session s1 is in use",
                           "close the other Reasonix window first")}),
       true, ResultFailed,
       "reasonix session is already in use; close the other Reasonix window or process first: session/resume: "
       "Session s1 is in use (code=-32600, data=close the other Reasonix window first)",
       false},
      {"resume not found", json::array({refuse("session/resume", -32002, "Session not found")}), true, ResultFailed,
       "reasonix session/resume rejected the saved session: session/resume: Session not found (code=-32002)", true},
      {"resume other", json::array({refuse("session/resume", -32000, "disk full")}), true, ResultFailed,
       "reasonix session/resume failed: session/resume: disk full (code=-32000)", false},
      {"setup hint", json::array({refuse("session/new", -32000, "no default_model configured")}), false, ResultFailed,
       "reasonix session/new failed: session/new: no default_model configured (code=-32000); run `reasonix setup` in "
       "the runtime owner's environment and retry",
       false},
      {"max_tokens", json::array({sessionNew(), promptNow("max_tokens")}), false, ResultFailed,
       "reasonix returned unsupported stopReason \"max_tokens\"", false},
      {"stop error", json::array({sessionNew(), promptNow("error")}), false, ResultFailed,
       "reasonix ended the prompt with stopReason=error", false},
      {"cancelled", json::array({sessionNew(), promptNow("cancelled")}), false, ResultAborted,
       "reasonix cancelled the prompt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {kInit};
    // The initialize reply comes first and the end of output last, so a case lists just the steps
    // between them.
    for (const auto& s : c.steps) scenario.push_back(s);
    scenario.push_back(kEOF);
    ExecOptions opts;
    if (c.resume) opts.ResumeSessionID = "s1";
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.ResumeRejected, c.rejected);
    // A failed resume must not quietly open a new session: the agent sees no session/new at all in
    // those cases.
    EXPECT_EQ(o.requests("session/new").size(), c.resume ? 0u : 1u);  // no fresh fallback
    if (c.resume) {
      // No failed resume reports a session id, whether or not the session was rejected.
      EXPECT_EQ(o.result.SessionID, "");
    }
  }
}

// Covers both timeout texts: a deadline that comes from the caller's context, and one from the
// run's own Timeout, whose length is then named.
TEST_F(ReasonixBackendTest, DeadlineWithoutTimeout) {
  // The prompt gets no reply, so the run cannot complete by itself before the deadline is reached.
  json scenario = {kInit, sessionNew(), kHoldPrompt, chunk("working"), kEOF};
  // The deadline passes once the agent's text has arrived, on a clock of the
  // test's own: a slow start of the agent cannot use the time up first.
  // (The real 60 s deadline only guards against a hang.)
  auto [guard, cancelGuard] = WithTimeout(Background(), std::chrono::seconds(60));
  FakeClock clock;
  // Nested in the guard, so whichever ends first ends the run; this one moves only when the test
  // advances its clock.
  auto [ctx, cancel] = WithTimeout(guard, std::chrono::milliseconds(400), clock);
  // Advancing by the full 400 ms on the agent's text puts the clock exactly on the deadline, after
  // the output has arrived.
  Outcome o = Run(scenario, {}, ctx, [&](const Message& m) {
    if (m.Type == MessageText && m.Content == "working") clock.Advance(std::chrono::milliseconds(400));
  });
  cancel();
  cancelGuard();
  EXPECT_EQ(o.result.Status, ResultTimeout);
  // opts.Timeout is not set, so there is no duration to name, even though the context had a limit
  // of 400 ms.
  EXPECT_EQ(o.result.Error, "reasonix execution timed out");
  // Text received before the deadline is kept in the result.
  EXPECT_EQ(o.result.Output, "working");

  // The run's own limit, on a clock of the test's own too.
  FakeClock limitClock;
  // The fixture keeps a pointer to this local clock, so the clock has to outlive the run below.
  clock_ = &limitClock;
  ExecOptions opts;
  opts.Timeout = std::chrono::milliseconds(400);
  // The context has no deadline of its own here, which leaves opts.Timeout as the limit that ends
  // the run.
  Outcome timed = Run(scenario, opts, Background(), [&](const Message& m) {
    if (m.Type == MessageText && m.Content == "working") limitClock.Advance(std::chrono::milliseconds(400));
  });
  EXPECT_EQ(timed.result.Status, ResultTimeout);
  EXPECT_EQ(timed.result.Error, "reasonix timed out after 400ms");
}

}  // namespace
}  // namespace reasonix_test
}  // namespace kelm::agent
