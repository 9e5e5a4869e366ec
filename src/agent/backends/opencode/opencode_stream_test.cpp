/*
 * Drives the event reader from memory: JSON events are built, dumped to lines and handled one by
 * one, then the result and the messages left on the channel are compared. One helper owns the
 * channel and the reader for a single stream, so each call starts from fresh state. The tests
 * cover how a stream may end, which lines and ids count, what a tool event sends, and how tokens
 * add up over steps.
 */
#include "agent/backends/opencode/opencode_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::agent {
namespace opencode_stream_test {
namespace {

using json = nlohmann::ordered_json;

// These three are the complete error texts, including the name of the default dialect, so a change
// of wording in the reader must be repeated here.
const char* kOpen = "opencode stream ended without a terminal signal (step still open at EOF)";
const char* kContinuation =
    "opencode stream ended without a terminal signal (last step required a continuation that never started)";
const char* kEmpty =
    "opencode stream ended on an empty step (no text, no tool call, no reported usage) \u2014 the provider produced "
    "nothing";

json stepStart() { return {{"type", "step_start"}, {"sessionID", "ses_1"}}; }
json text(const std::string& t) { return {{"type", "text"}, {"part", {{"text", t}}}}; }
json finish(const json& part) { return {{"type", "step_finish"}, {"part", part}}; }
// The state is placed in the part as given; nullptr becomes JSON null, which the reader takes as
// no state. Metadata is added only for a provider-run tool, so the other rows also cover its
// absence.
json tool(const json& state, bool providerExecuted = false) {
  json part = {{"tool", "bash"}, {"callID", "c1"}, {"state", state}};
  if (providerExecuted) part["metadata"] = {{"providerExecuted", true}};
  return {{"type", "tool_use"}, {"part", part}};
}

struct StreamRun {
  opencodeStreamResult result;
  std::vector<Message> messages;
};

// The raw lines are handled before the events, whatever the order of the arguments suggests. They
// are for input that a JSON value can't express, such as blanks and broken text.
StreamRun read(const std::vector<json>& events, bool separatesReasoning = false, const Error& scanErr = {},
         opencodeSessionTracker* tracker = nullptr, const std::vector<std::string>& raw = {}) {
  // Nothing receives until the stream has ended, so the capacity must hold all messages of one
  // call; a test that sends more than 64 needs a larger one.
  auto messages = std::make_shared<Chan<Message>>(64);
  opencodeStreamState state(messages, tracker, separatesReasoning, DiscardLogger());
  for (const auto& l : raw) state.handleLine(l);
  for (const auto& e : events) state.handleLine(e.dump());
  StreamRun r{state.finish(scanErr), {}};
  while (auto m = messages->try_recv()) r.messages.push_back(*m);
  return r;
}

// The last two columns are not opposites. Both are false when no step finished and no
// end-of-stream rule fired, as with no events at all or with an error event alone. In "error
// before normal steps" a step is left open, yet the earlier failure keeps its text and the
// end-of-stream checks are skipped.
TEST(OpenCodeStreamTest, HowTheStreamEnds) {
  struct Case {
    std::string name;
    std::vector<json> events;
    std::string status, error, output;
    bool missing, clean;
  } cases[] = {
      {"no events at all", {}, ResultCompleted, "", "", false, false},
      {"a finished step with text", {stepStart(), text("hi"), finish({{"reason", "stop"}})}, ResultCompleted, "",
       "hi", false, true},
      {"step still open", {stepStart(), text("hi")}, ResultFailed, kOpen, "hi", true, false},
      {"tool-calls reason", {stepStart(), text("a"), finish({{"reason", "tool-calls"}})}, ResultFailed, kContinuation,
       "a", true, false},
      {"reason after a local tool", {stepStart(), tool({{"status", "running"}}), finish({{"reason", "stop"}})},
       ResultFailed, kContinuation, "", true, false},
      {"empty reason after a local tool", {stepStart(), tool({{"status", "running"}}), finish(json::object())},
       ResultCompleted, "", "", false, true},
      {"reason after a provider-run tool", {stepStart(), tool({{"status", "running"}}, true), finish({{"reason", "stop"}})},
       ResultCompleted, "", "", false, true},
      {"continuation then a new step", {stepStart(), finish({{"reason", "tool-calls"}, {"cost", 0.1}}), stepStart(),
                                        text("done"), finish({{"reason", "stop"}})},
       ResultCompleted, "", "done", false, true},
      {"empty step", {stepStart(), finish({{"cost", 0}})}, ResultFailed, kEmpty, "", true, false},
      {"cost alone avoids the empty step", {stepStart(), finish({{"cost", 0.001}})}, ResultCompleted, "", "", false,
       true},
      {"total tokens alone avoid it", {stepStart(), finish({{"tokens", {{"total", 3}}}})}, ResultCompleted, "", "",
       false, true},
      {"error before normal steps",
       {{{"type", "error"}, {"error", {{"name", "APIError"}, {"data", {{"message", "rate limited"}}}}}}, stepStart(),
        stepStart()},
       ResultFailed, "rate limited", "", false, false},
      {"later error replaces, name when no message",
       {{{"type", "error"}, {"error", {{"name", "first"}}}}, {{"type", "error"}, {"error", {{"name", "Second"}}}}},
       ResultFailed, "Second", "", false, false},
      {"error without details", {{{"type", "error"}}}, ResultFailed, "unknown opencode error", "", false, false},
  };
  for (const auto& c : cases) {
    // The row's name is attached to each failure below, since the expectations themselves don't
    // print it.
    SCOPED_TRACE(c.name);
    StreamRun r = read(c.events);
    EXPECT_EQ(r.result.status, c.status);
    EXPECT_EQ(r.result.errorText, c.error);
    EXPECT_EQ(r.result.output, c.output);
    EXPECT_EQ(r.result.terminalSignalMissing, c.missing);
    EXPECT_EQ(r.result.finishedCleanly, c.clean);
  }
}

// One stream mixes lines that are skipped with events that carry different session ids, and two
// short streams then show what a read error changes.
TEST(OpenCodeStreamTest, LinesSessionsAndReadErrors) {
  opencodeSessionTracker tracker;
  StreamRun r = read({{{"type", "text"}, {"sessionID", "first"}, {"part", {{"text", "a"}}}},
                {{"type", "step_start"}, {"sessionID", "second"}},
                {{"type", "text"}, {"part", {{"text", 5}}}},  // wrong type: the whole line is skipped
                {{"type", "mystery"}, {"sessionID", "third"}}},
               false, {}, &tracker, {"", "  ", "not json", "[1]", R"({"type":"text","part":{"text":"b"}})"});
  EXPECT_EQ(tracker.get(), "first") << "the first id of the run is the one interrupted";
  // An event of an unknown type sends no message, but its session id still reaches the result.
  EXPECT_EQ(r.result.sessionID, "third");
  // "b" comes from the raw lines and is therefore read before the event with "a". The text event
  // holding the number 5 adds nothing.
  EXPECT_EQ(r.result.output, "ba");
  // Two texts and one status: blank lines, "not json", "[1]", the mistyped event and the unknown
  // one send nothing. The size is asserted because the next line indexes the third message.
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[2].Type, MessageStatus);

  // The step finished normally, so the read error alone makes this run fail. It is not one of the
  // end-of-stream failures, hence the false flag below.
  StreamRun failed = read({stepStart(), text("x"), finish({{"reason", "stop"}})}, false, Error::New("token too long"));
  EXPECT_EQ(failed.result.status, ResultFailed);
  EXPECT_EQ(failed.result.errorText, "stdout read error: token too long");
  EXPECT_FALSE(failed.result.terminalSignalMissing);
  StreamRun errored = read({{{"type", "error"}, {"error", {{"name", "E"}}}}}, false, Error::New("boom"));
  EXPECT_EQ(errored.result.errorText, "E") << "an earlier failure keeps its text";
}

// Each row sends a single tool event outside any step, and the messages are what counts. A state
// of "running" gives only the call, while "completed" and "error" give the call followed by its
// result.
TEST(OpenCodeStreamTest, ToolMessages) {
  struct Case {
    std::string name;
    json state;
    std::vector<std::string> want;  // type:output
    size_t inputs;
  } cases[] = {
      {"completed", {{"status", "completed"}, {"input", {{"cmd", "ls"}}}, {"output", "files"}},
       {"tool-use:", "tool-result:files"}, 1},
      {"completed with an object output", {{"status", "completed"}, {"output", {{"b", 1}, {"a", "<x>"}}}},
       {"tool-use:", R"(tool-result:{"a":"\u003cx\u003e","b":1})"}, 0},
      {"error text preferred", {{"status", "error"}, {"output", "partial"}, {"error", "denied"}},
       {"tool-use:", "tool-result:denied"}, 0},
      {"error without text", {{"status", "error"}, {"output", "partial"}, {"error", ""}},
       {"tool-use:", "tool-result:partial"}, 0},
      {"running", {{"status", "running"}, {"input", "not an object"}}, {"tool-use:"}, 0},
      {"no state", nullptr, {"tool-use:"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRun r = read({tool(c.state)});
    std::vector<std::string> got;
    for (const auto& m : r.messages) {
      // Type and output are joined so that one comparison checks the kind, order and text of the
      // messages. A call has no output and shows as "tool-use:".
      got.push_back(m.Type + ":" + m.Output);
      EXPECT_EQ(m.Tool, "bash");
      EXPECT_EQ(m.CallID, "c1");
    }
    EXPECT_EQ(got, c.want);
    // Guards the index on the next line; the call is expected first, and it alone carries the
    // arguments.
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages[0].Input.size(), c.inputs);
  }
}

// Sums run over both steps: input 10 + 1 = 11, and output 4 + 1 = 5. Counting reasoning adds the 3
// of the first step for 8, while the -5 of the second is ignored. The total of 99 enters no sum.
TEST(OpenCodeStreamTest, UsageSums) {
  const std::vector<json> events = {
      stepStart(),
      finish({{"reason", "stop"},
              {"cost", 0.5},
              {"tokens", {{"input", 10}, {"output", 4}, {"reasoning", 3}, {"total", 99}, {"cache", {{"read", 2}, {"write", 1}}}}}}),
      stepStart(),
      finish({{"reason", "stop"}, {"tokens", {{"input", 1}, {"output", 1}, {"reasoning", -5}}}}),
  };
  // The same events are read twice with fresh state, so the output count is the only difference
  // the switch may cause.
  EXPECT_EQ(read(events, false).result.usage,
            (TokenUsage{.InputTokens = 11, .OutputTokens = 5, .CacheReadTokens = 2, .CacheWriteTokens = 1}));
  EXPECT_EQ(read(events, true).result.usage,
            (TokenUsage{.InputTokens = 11, .OutputTokens = 8, .CacheReadTokens = 2, .CacheWriteTokens = 1}));
}

}  // namespace
}  // namespace opencode_stream_test
}  // namespace kelm::agent
