/*
 * Pins down the behaviour of the stream-json functions by feeding them literal JSON and comparing
 * exact results. The tests follow an event's path: a line is decoded into a record, raw members
 * are decoded from it on demand, and launch status, failure text and token usage are then derived.
 * The last test goes the other way and checks the lines written back to the agent byte for byte.
 * Each test builds its own data, so they run in any order.
 */
#include "agent/stream/claude_stream_json.h"

#include <string>

#include <gtest/gtest.h>

namespace kelm::agent {
namespace claude_stream_json_test {
namespace {

TEST(ClaudeStreamJSONTest, EventDecodingIsLenientButTyped) {
  claudeSDKMessage m;
  // Keys match whatever their letter case ("TYPE" fills type, "Session_Id" fills session_id), and
  // the undeclared "extra" is skipped whatever its shape.
  ASSERT_TRUE(decodeClaudeSDKMessage(
      R"({"TYPE":"result","Session_Id":"s","result":"ok","is_error":false,"duration_ms":12.5,"num_turns":3,)"
      R"("usage":{"input_tokens":1,"output_tokens":2},"modelUsage":{"opus":{"inputTokens":5}},"extra":[1,{"a":2}],)"
      R"("request":{"subtype":"x"},"log":null})",
      m));
  EXPECT_EQ(m.type, "result");
  EXPECT_EQ(m.session_id, "s");
  EXPECT_EQ(m.num_turns, 3);
  ASSERT_TRUE(m.usage.has_value());
  EXPECT_EQ(m.usage->output_tokens, 2);
  EXPECT_EQ(m.modelUsage.at("opus").inputTokens, 5);
  // The view points into the decoded text, here a string literal, so it stays valid after the
  // call. With a temporary string it would dangle.
  EXPECT_EQ(m.request, R"({"subtype":"x"})");
  // A null member counts as absent and leaves the optional empty, whereas a text in the same place
  // is refused below.
  EXPECT_FALSE(m.log.has_value());

  // A member of the wrong type makes the line undecodable, wherever it is.
  const char* bad[] = {
      R"({"type":1})",
      R"({"type":"result","is_error":"yes"})",
      R"({"type":"result","num_turns":1.5})",
      R"({"type":"result","usage":{"input_tokens":"1"}})",
      R"({"type":"result","modelUsage":{"opus":[]}})",
      R"({"type":"log","log":"text"})",
      R"(["type"])",
      R"({"type":"result",})",
  };
  for (const char* line : bad) {
    // A fresh record for each line keeps members set by an earlier decode out of the next one.
    claudeSDKMessage x;
    EXPECT_FALSE(decodeClaudeSDKMessage(line, x)) << line;
  }
  claudeSDKMessage empty;
  EXPECT_TRUE(decodeClaudeSDKMessage("null", empty));
  EXPECT_EQ(empty.type, "");
}

TEST(ClaudeStreamJSONTest, MessageContentKeepsRawMembers) {
  claudeMessageContent c;
  ASSERT_TRUE(decodeClaudeMessageContent(
      R"({"id":"m","content":[{"type":"tool_result","tool_use_id":"t","content":[ {"type":"text","text":"x"} ]},null]})",
      c));
  // The null element still yields a block, with every member at its default, so the list has two
  // entries rather than one.
  ASSERT_EQ(c.content.size(), 2u);
  // The blanks inside the brackets survive, which shows the member is a slice of the input and not
  // re-serialized JSON.
  EXPECT_EQ(c.content[0].content, R"([ {"type":"text","text":"x"} ])");
  EXPECT_EQ(c.content[1].type, "");
  claudeMessageContent d;
  EXPECT_FALSE(decodeClaudeMessageContent("", d));  // a missing message is unreadable
  EXPECT_FALSE(decodeClaudeMessageContent(R"({"content":"text"})", d));
  EXPECT_FALSE(decodeClaudeMessageContent(R"({"content":[{"text":5}]})", d));
}

TEST(ClaudeStreamJSONTest, AsyncLaunchDetection) {
  struct Case {
    const char* content;
    bool want;
  };
  // The search goes no deeper than one list: a list inside a list, or an object under "content",
  // does not count. Unlike event keys, "status" must match in letter case, and its value must be a
  // string.
  const Case cases[] = {
      {R"({"status":"async_launched","taskId":"1"})", true},
      {R"({"content":[{"type":"text"},{"status":"async_launched"}]})", true},
      {R"([{"type":"text","text":"x"},{"status":"async_launched"}])", true},
      {R"("{\"status\":\"async_launched\"}")", false},  // a text that only looks like it
      {R"({"status":"completed"})", false},
      {R"({"content":{"status":"async_launched"}})", false},
      {R"([[{"status":"async_launched"}]])", false},
      {R"({"Status":"async_launched"})", false},
      {R"({"status":true})", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(claudeToolResultHasAsyncLaunch(c.content), c.want) << c.content;
}

TEST(ClaudeStreamJSONTest, TerminalReason) {
  // The reason is compared after trimming surrounding whitespace but with its letter case intact,
  // so the upper-case form gives no failure.
  EXPECT_EQ(claudeTerminalReasonFailure("end_turn", "x"), "");
  EXPECT_EQ(claudeTerminalReasonFailure(" prompt_too_long\n", ""),
            "claude ended the turn with terminal_reason=prompt_too_long: the session's context window is exhausted "
            "and compaction could not recover it");
  EXPECT_EQ(claudeTerminalReasonFailure("PROMPT_TOO_LONG", "x"), "");
}

TEST(ClaudeStreamJSONTest, UsageSinceBaseline) {
  const usageMap baseline = {{"opus", {.InputTokens = 100, .OutputTokens = 10}}};
  struct Case {
    std::string name;
    usageMap current;
    const usageMap* baseline;
    usageMap want;
  };
  // Subtraction is all or nothing. With opus at 130/15 against 100/10, the result is 30/5; at
  // 130/9 the output counter is below the baseline, so the full 130/9 comes back instead of 30 and
  // a negative count.
  const Case cases[] = {
      {"subtracted per model",
       {{"opus", {.InputTokens = 130, .OutputTokens = 15, .CacheReadTokens = 4}}, {"haiku", {.InputTokens = 2}}},
       &baseline,
       {{"opus", {.InputTokens = 30, .OutputTokens = 5, .CacheReadTokens = 4}}, {"haiku", {.InputTokens = 2}}}},
      {"model without new tokens left out",
       {{"opus", {.InputTokens = 100, .OutputTokens = 10}}, {"haiku", {.OutputTokens = 1}}},
       &baseline,
       {{"haiku", {.OutputTokens = 1}}}},
      {"baseline model missing: unchanged", {{"haiku", {.InputTokens = 2}}}, &baseline, {{"haiku", {.InputTokens = 2}}}},
      {"a counter below the baseline: unchanged",
       {{"opus", {.InputTokens = 130, .OutputTokens = 9}}},
       &baseline,
       {{"opus", {.InputTokens = 130, .OutputTokens = 9}}}},
      {"no baseline", {{"opus", {.InputTokens = 1}}}, nullptr, {{"opus", {.InputTokens = 1}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(subtractClaudeUsage(c.current, c.baseline), c.want) << c.name;
}

TEST(ClaudeStreamJSONTest, ResultUsageSources) {
  const usageMap baseline = {{"opus", {.InputTokens = 100}}};
  struct Case {
    std::string name;
    std::string line;
    std::string runModel;
    usageMap want;
    bool reported;
  };
  // In the first case opus gives 150 - 100 = 50 input tokens, while the nameless entry and the
  // all-zero "idle" are dropped. The event's own model wins over the run's, and with neither name,
  // or only zero counters, nothing is reported.
  const Case cases[] = {
      {"modelUsage, two models, baseline subtracted",
       R"({"type":"result","modelUsage":{"opus":{"inputTokens":150,"outputTokens":9},"haiku":{"cacheReadInputTokens":3},"":{"inputTokens":5},"idle":{}}})",
       "",
       {{"opus", {.InputTokens = 50, .OutputTokens = 9}}, {"haiku", {.CacheReadTokens = 3}}},
       true},
      {"usage with the event's model, no baseline",
       R"({"type":"result","model":"sonnet","usage":{"input_tokens":150,"cache_creation_input_tokens":2}})",
       "opus",
       {{"sonnet", {.InputTokens = 150, .CacheWriteTokens = 2}}},
       true},
      {"usage with the run's model", R"({"type":"result","usage":{"output_tokens":4}})", "opus",
       {{"opus", {.OutputTokens = 4}}}, true},
      {"usage without any model", R"({"type":"result","usage":{"output_tokens":4}})", "", {}, false},
      {"zero usage", R"({"type":"result","usage":{}})", "opus", {}, false},
  };
  for (const auto& c : cases) {
    claudeSDKMessage m;
    // The record's raw views point into c.line, which outlives it here. A failed decode ends the
    // test, since the record would then hold nothing worth comparing.
    ASSERT_TRUE(decodeClaudeSDKMessage(c.line, m)) << c.name;
    auto [got, reported] = claudeResultUsageSince(c.runModel, &baseline, m);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

TEST(ClaudeStreamJSONTest, InputLines) {
  auto prompt = buildClaudeInput("say <hi>\n");
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(*prompt,
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"say \u003chi\u003e\n"}]}})"
            "\n");

  nlohmann::json input = {{"run_in_background", true}, {"command", "x"}};
  // The first call changes the input in place, so the second finds false and reports no change.
  EXPECT_TRUE(forceClaudeToolInputForeground(input));
  EXPECT_FALSE(forceClaudeToolInputForeground(input));
  // Only the boolean true is turned; the text "true" is left alone.
  nlohmann::json text = {{"run_in_background", "true"}};
  EXPECT_FALSE(forceClaudeToolInputForeground(text));
  auto answer = buildClaudeControlAllow("r1", input);
  ASSERT_TRUE(answer.has_value());
  // Carries the flag turned to false above. "command" comes first because nlohmann::json keeps
  // object keys sorted, not in insertion order.
  EXPECT_EQ(*answer,
            R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"behavior":"allow","updatedInput":{"command":"x","run_in_background":false}}}})"
            "\n");
}

}  // namespace
}  // namespace claude_stream_json_test
}  // namespace kelm::agent
