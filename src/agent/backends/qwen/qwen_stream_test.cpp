/*
 * Feeds hand-written stream lines to a qwenStreamState and checks both of its outputs: the
 * messages put on the shared channel, and the counters, usage table and outcome kept in the state.
 * A test builds its own state through the fixture, passes lines to handleLine in the order an
 * agent would print them, and reads the results afterwards in the same thread. The order counts,
 * because the model, the session id and the usage depend on what earlier lines said. The last test
 * calls the usage helpers directly, without a stream.
 */
#include "agent/backends/qwen/qwen_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::agent {
namespace qwen_stream_test {
namespace {

using json = nlohmann::ordered_json;

class QwenStreamTest : public ::testing::Test {
 protected:
  // Nothing receives while lines are handled, so the queue must hold a whole test's messages; the
  // largest test here makes ten.
  std::shared_ptr<Chan<Message>> messages_ = std::make_shared<Chan<Message>>(256);

  qwenStreamState state(bool resumed = false, std::string model = "run-model") {
    return qwenStreamState(messages_, std::move(model), resumed);
  }
  // try_recv does not wait, so this ends at the first empty read and the channel need not be
  // closed.
  std::vector<Message> drain() {
    std::vector<Message> out;
    while (auto m = messages_->try_recv()) out.push_back(*m);
    return out;
  }
  static std::string assistant(const json& message) { return json{{"type", "assistant"}, {"message", message}}.dump(); }
  // The input count includes the cache reads: usage(100, 5, 40) is expected to be reported as 60
  // input and 40 cache read tokens.
  static json usage(int in, int outTokens = 0, int cacheRead = 0) {
    return {{"input_tokens", in}, {"output_tokens", outTokens}, {"cache_read_input_tokens", cacheRead}};
  }
};

TEST_F(QwenStreamTest, EventsBecomeMessages) {
  auto st = state();
  st.handleLine(R"({"type":"system","subtype":"init"})");
  st.handleLine(R"({"type":"system","subtype":"init","session_id":"s1","model":"qwen3-coder"})");
  // Six blocks give five messages, because a thinking block is read from its "thinking" key and
  // the one with only "text" is skipped.
  st.handleLine(assistant({{"model", "qwen3-max"},
                           {"content",
                            {{{"type", "thinking"}, {"thinking", "pondering"}, {"text", "not this"}},
                             {{"type", "thinking"}, {"text", "claude-style, ignored"}},
                             {{"type", "text"}, {"text", "a"}},
                             {{"type", "text"}, {"text", "b"}},
                             {{"type", "tool_use"}, {"id", "t1"}, {"name", "Shell"}, {"input", {{"cmd", "ls"}}}},
                             {{"type", "tool_use"}, {"id", "t2"}, {"name", "Read"}, {"input", "not a map"}}}}}));
  st.handleLine(R"({"type":"user","message":{"content":[
      {"type":"tool_result","tool_use_id":"t1","content":"line1\nline2"},
      {"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"x"}]},
      {"type":"text","text":"ignored"}]}})");
  st.handleLine("  ");
  st.handleLine("not json");
  st.handleLine(R"({"type":"assistant","message":"a string"})");
  st.handleLine(R"({"type":"assistant","message":{"content":[{"type":"image"},{"type":"text","text":"after"}]}})");
  st.handleLine(R"({"type":42})");

  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 10u);
  EXPECT_EQ(msgs[0].Type, MessageStatus);
  EXPECT_EQ(msgs[0].SessionID, "") << "a system event before any session id";
  EXPECT_EQ(msgs[1].SessionID, "s1");
  EXPECT_EQ(msgs[2].Type, MessageThinking);
  EXPECT_EQ(msgs[2].Content, "pondering");
  EXPECT_EQ(msgs[3].Content, "a");
  EXPECT_EQ(msgs[4].Content, "b");
  EXPECT_EQ(msgs[5].Type, MessageToolUse);
  EXPECT_EQ(msgs[5].Tool, "Shell");
  EXPECT_EQ(msgs[5].CallID, "t1");
  EXPECT_EQ(msgs[5].Input.at("cmd"), "ls");
  EXPECT_TRUE(msgs[6].Input.empty()) << "undecodable input gives an empty map";
  EXPECT_EQ(msgs[7].Type, MessageToolResult);
  EXPECT_EQ(msgs[7].Output, "line1\nline2") << "a JSON string is unquoted";
  EXPECT_EQ(msgs[8].Output, R"([{"type":"text","text":"x"}])") << "anything else stays as written";
  EXPECT_EQ(msgs[9].Content, "after") << "blocks after an unknown one are still handled";

  // Two system, three assistant and one user line make six. The blank line is in neither count;
  // "not json" and the numeric type are the two invalid ones.
  EXPECT_EQ(st.eventCount, 6);
  EXPECT_EQ(st.invalidEventCount, 2);
  EXPECT_EQ(st.assistantEventCount, 3);
  EXPECT_EQ(st.toolUseCount, 2);
  // These are the message that is a string and the one with the image block, although the text
  // after that image was still forwarded.
  EXPECT_EQ(st.unreadableAssistantCount, 2);
  EXPECT_EQ(st.model, "qwen3-max") << "the assistant message named the model last";
  EXPECT_EQ(st.lastEventType, "assistant");
  EXPECT_EQ(st.outcome.sessionID, "s1");
  EXPECT_EQ(st.outcome.lastAssistantText, "") << "the last turn could not be read";
}

TEST_F(QwenStreamTest, ResultAndErrorTexts) {
  struct row {
    const char* name;
    std::string line;
    bool isError;
    std::string text;
  };
  // The failed rows walk down the fallbacks for the text: a non-empty result first, then
  // error.message, then the error value as JSON, then a fixed sentence. An error that is a plain
  // string has no message key, so it stays JSON and keeps its quotes.
  const row rows[] = {
      {"success", R"({"type":"result","subtype":"success","result":"answer"})", false, "answer"},
      {"is_error with text", R"({"type":"result","is_error":true,"result":"quota"})", true, "quota"},
      {"failed, error message", R"({"type":"result","subtype":"failed","result":"","error":{"message":"boom"}})", true,
       "boom"},
      {"failed, error without message", R"({"type":"result","subtype":"error","error":{"code":7}})", true,
       R"({"code":7})"},
      {"failed, error as text", R"({"type":"result","subtype":"failed","error":"bad"})", true, R"("bad")"},
      {"failed, nothing", R"({"type":"result","subtype":"failed"})", true,
       "qwen returned an error event without details"},
      {"error event", R"({"type":"error","error":{"message":"rate limited"}})", true, "rate limited"},
      {"bare error event", R"({"type":"error"})", true, "qwen returned an error event without details"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new state for each row keeps one row's outcome out of the next.
    auto st = state();
    st.handleLine(r.line);
    EXPECT_TRUE(st.outcome.sawResult);
    EXPECT_EQ(st.outcome.resultIsError, r.isError);
    EXPECT_EQ(st.outcome.resultText, r.text);
  }
}

TEST_F(QwenStreamTest, AssistantUsage) {
  auto st = state();
  // Same id twice: once. Cache reads are not input.
  st.handleLine(assistant({{"id", "m1"}, {"model", "A"}, {"usage", usage(100, 5, 40)}}));
  st.handleLine(assistant({{"id", "m1"}, {"model", "A"}, {"usage", usage(100, 5, 40)}}));
  // Id-less running snapshots: 10 then 25 is 25.
  st.handleLine(assistant({{"model", "B"}, {"usage", usage(10, 1)}}));
  st.handleLine(assistant({{"model", "B"}, {"usage", usage(25, 3)}}));
  // All-zero usage with an id is not counted and does not burn the id.
  st.handleLine(assistant({{"id", "m2"}, {"model", "A"}, {"usage", usage(0)}}));
  st.handleLine(assistant({{"id", "m2"}, {"model", "A"}, {"usage", usage(7)}}));
  // Usage without a model is not counted.
  st.handleLine(assistant({{"id", "m3"}, {"usage", usage(1000)}}));
  // The size is checked first because operator[] would add a missing model. Two entries also show
  // that m3, which names no model, left none.
  EXPECT_EQ(st.reported.size(), 2u);
  // m1 counts once as 100 - 40 = 60 and m2 adds 7, which makes 67.
  EXPECT_EQ(st.reported["A"], (TokenUsage{.InputTokens = 67, .OutputTokens = 5, .CacheReadTokens = 40}));
  EXPECT_EQ(st.reported["B"], (TokenUsage{.InputTokens = 25, .OutputTokens = 3}));
}

// On a fresh run the result's usage is the one reported; on a resumed run it is ignored and the
// assistant messages' usage stands.
TEST_F(QwenStreamTest, ResultUsageOnlyOnAFreshRun) {
  const std::string result =
      json{{"type", "result"}, {"result", "ok"}, {"usage", usage(500, 50, 100)}}.dump();
  const std::string msg = assistant({{"id", "m1"}, {"model", "A"}, {"usage", usage(30, 2)}});
  {
    // The result line names no model, so its usage goes to the model given here: 500 - 100 = 400
    // input tokens under "A".
    auto st = state(/*resumed=*/false, "A");
    st.handleLine(result);
    st.handleLine(msg);  // assistant messages after the result change nothing
    ASSERT_EQ(st.reported.size(), 1u);
    EXPECT_EQ(st.reported["A"], (TokenUsage{.InputTokens = 400, .OutputTokens = 50, .CacheReadTokens = 100}));
  }
  {
    // The same two lines now report 30, neither 400 nor a sum of both.
    auto st = state(/*resumed=*/true, "A");
    st.handleLine(msg);
    st.handleLine(result);
    ASSERT_EQ(st.reported.size(), 1u);
    EXPECT_EQ(st.reported["A"], (TokenUsage{.InputTokens = 30, .OutputTokens = 2}));
  }
  {
    auto st = state(false, "");  // no model known: the result's usage has no owner
    st.handleLine(result);
    EXPECT_TRUE(st.reported.empty());
  }
}

TEST(QwenTokenUsage, InputNeverBelowZero) {
  // 5 - 9 would be -4, so the input stops at zero while the 9 cache reads are kept.
  EXPECT_EQ(qwenTokenUsage({.InputTokens = 5, .OutputTokens = 1, .CacheReadInputTokens = 9}),
            (TokenUsage{.InputTokens = 0, .OutputTokens = 1, .CacheReadTokens = 9}));
  // All-zero and absent usage both give no value, so neither can add an empty entry for the model.
  EXPECT_FALSE(qwenResultUsage("m", qwenUsage{}).has_value());
  EXPECT_FALSE(qwenResultUsage("m", std::nullopt).has_value());
}

}  // namespace
}  // namespace qwen_stream_test
}  // namespace kelm::agent
