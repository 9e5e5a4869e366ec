/*
 * Drives the event state with whole output lines, and the pure helpers with tables of inputs and
 * expected values. The fixture joins a queue, real background tools with a scripted capture
 * function and a counter of cancellations. A test feeds lines, drains the queue and compares the
 * messages with the state's counters. Draining empties the queue, so a second drain sees only
 * newer messages, and table tests on the fixture call reset because a result ends a run for good.
 */
#include "agent/backends/cursor/cursor_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace kelm::agent {
namespace cursor_stream_test {
namespace {

using json = nlohmann::ordered_json;

// A background shell that runs until the test says otherwise.
class heldShell final : public cursorBackgroundProcessPlatform {
 public:
  // Never reports an end, so a reap finds nothing finished and the result of a captured shell
  // stays withheld.
  kelm::Result<bool> alive() override { return true; }
  void close() override {}
  Status terminate() override { return {}; }
};

// The event state of one run over a queue and background tools whose
// capture is scripted: captured pids are recorded, pid 13 is refused.
class CursorStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  // Closes the tools while the queue, the log handler and the command they were given still exist.
  void TearDown() override { tools->Close(); }

  // Also used between table cases. The state goes first because it holds a reference to the tools,
  // and the old tools are closed before they are replaced.
  void reset(const std::string& runModel = "") {
    state.reset();
    if (tools) tools->Close();
    // 64 places are more than a test here fills between drains, so no message is lost to a full
    // queue.
    messages = std::make_shared<Chan<Message>>(64);
    cursorBackgroundTools::Options opts;
    opts.capture = [this](const platform::Cmd&, int64_t pid) -> kelm::Result<std::shared_ptr<cursorBackgroundProcess>> {
      // Recorded before the refusal below, so captured lists attempts, not only successes.
      captured.push_back(pid);
      if (pid == 13) return Fail(errCursorBackgroundNotOwned());
      return std::make_shared<cursorBackgroundProcess>(std::make_unique<heldShell>());
    };
    tools = std::make_unique<cursorBackgroundTools>(Background(), *cmd, messages, Logger(logs), std::move(opts));
    cancels = 0;
    captured.clear();
    // Counting the calls, rather than setting a flag, lets a test see that the run was cancelled
    // exactly once.
    state = std::make_unique<cursorStreamState>(messages, *tools, runModel, [this] { ++cancels; });
  }

  void feed(const std::vector<std::string>& lines) {
    for (const auto& l : lines) state->handleLine(l);
  }
  // Takes what is queued now and stops at the first empty answer instead of waiting for more.
  std::vector<Message> drain() {
    std::vector<Message> out;
    while (auto m = messages->try_recv()) out.push_back(*m);
    return out;
  }

  // Needed only to construct the tools; the fixture itself never starts it.
  std::unique_ptr<platform::Cmd> cmd = platform::Cmd::Command("/bin/true");
  std::shared_ptr<Chan<Message>> messages;
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  // Declared before state: members are destroyed in reverse order, so the state goes before the
  // tools it refers to.
  std::unique_ptr<cursorBackgroundTools> tools;
  std::unique_ptr<cursorStreamState> state;
  std::vector<int64_t> captured;
  int cancels = 0;
};

// dump() without an indent gives a single line, as in the stream. The ordered json type keeps
// members as written, which lets tests compare raw results byte for byte.
std::string line(const json& j) { return j.dump(); }

// The line table covers a prefix with a colon, an equals sign or neither, in mixed case, and a
// bare "stdout:" that leaves nothing to decode. Its last row shows that the word inside the JSON
// stays.
TEST(CursorStreamLineTest, NormalisationAndTypeNames) {
  struct Case {
    std::string in, want;
  } lines[] = {
      {R"(stdout: {"a":1})", R"({"a":1})"},
      {R"(STDERR={"a":1})", R"({"a":1})"},
      {"stderr   {\"a\":1}  ", R"({"a":1})"},
      {"  Stdout :  {}", "{}"},
      {"   \t ", ""},
      {"stdout:", ""},
      {R"({"type":"stdout"})", R"({"type":"stdout"})"},
  };
  for (const auto& c : lines) EXPECT_EQ(normalizeCursorStreamLine(c.in), c.want) << c.in;

  // Names of 64 and 65 bytes sit on either side of the limit, and "ünï" fails because its bytes
  // are not ASCII.
  struct TypeCase {
    std::string in, want;
  } types[] = {
      {" tool_call-2 ", "tool_call-2"}, {"", "unknown"},         {"  ", "unknown"},
      {"has space", "invalid"},         {"ünï", "invalid"},       {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "invalid"}, {"a/b", "invalid"},
  };
  for (const auto& c : types) EXPECT_EQ(observedCursorEventType(c.in), c.want) << c.in;
}

// Sorts ten lines into three groups: two blank ones that count nowhere, two that decode, and six
// that fail for bad JSON, a list instead of an object, or a member of the wrong type.
TEST_F(CursorStreamTest, PrefixedBlankAndUndecodableLines) {
  feed({
      "",
      "   ",
      "stdout: " + line({{"type", "system"}, {"subtype", "init"}, {"session_id", " s1 "}}),
      "not json",
      "[1,2]",
      line({{"type", 7}}),
      line({{"type", "text"}, {"usage", "lots"}}),
      line({{"type", "text"}, {"inputTokens", 1.5}}),
      line({{"type", "result"}, {"is_error", "yes"}}),
      "STDERR=" + line({{"type", "user"}, {"session_id", ""}}),
  });
  EXPECT_EQ(state->eventCount, 2);
  EXPECT_EQ(state->invalidEventCount, 6);
  // Trimmed from " s1 ", and not cleared by the empty id of the later "user" line.
  EXPECT_EQ(state->sessionID, "s1");
  EXPECT_EQ(state->lastEventType, "user");
  // The result line with is_error "yes" did not decode, so it ended nothing and the line after it
  // was still read.
  EXPECT_FALSE(state->sawResult);
  EXPECT_EQ(state->unhandled.count, 0) << "user is not a transcript event";
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, MessageStatus);
  EXPECT_EQ(got[0].Status, "running");
}

// Covers the end of a run: the result repeats text already streamed, and one more text line
// follows it.
TEST_F(CursorStreamTest, TextThenSameResultGivesOneTextAndEndsTheRun) {
  feed({
      line({{"type", "system"}, {"subtype", "init"}}),
      line({{"type", "text"}, {"part", {{"text", "T"}}}}),
      line({{"type", "text"}, {"part", "unreadable"}}),
      line({{"type", "result"}, {"subtype", "success"}, {"result", "T"}}),
      line({{"type", "text"}, {"part", {{"text", "after the end"}}}}),
  });
  auto got = drain();
  // The status and one text. The part that is a plain string sends nothing, and neither does the
  // repeated "T".
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, MessageStatus);
  EXPECT_EQ(got[1].Type, MessageText);
  EXPECT_EQ(got[1].Content, "T");
  EXPECT_EQ(state->output, "T");
  EXPECT_EQ(state->resultStatus, ResultCompleted);
  // The init, two texts and the result make 4; the unreadable part still counts as an event, the
  // fifth line does not.
  EXPECT_EQ(state->eventCount, 4) << "nothing is read after the result";
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(tools->TerminalObserved());
  // Tries to hand over a background shell after the result; pid 99 must not reach the capture
  // function.
  tools->Add(cursorToolCall{.Name = "shell", .CallID = "late", .Background = true, .PID = 99});
  EXPECT_TRUE(captured.empty()) << "the tools are closed by the result";
}

// Each case ends with a result event and checks status, error, output and both byte counts. In the
// first, the emoji counts 4 in resultBytes but 0 in textBytes, which covers streamed text only. In
// the third, "E" becomes the error while "R" still becomes the output, so a failed run can have
// text.
TEST_F(CursorStreamTest, ResultVariants) {
  struct Case {
    std::string name;
    std::vector<json> events;
    std::string status, error, output;
    int64_t textBytes, resultBytes;
    size_t texts;
  } cases[] = {
      {"four-byte result becomes the output", {{{"type", "result"}, {"result", "\xF0\x9F\x98\x80"}}}, ResultCompleted, "",
       "\xF0\x9F\x98\x80", 0,
       4, 1},
      {"error subtype with only detail",
       {{{"type", "result"}, {"subtype", "error"}, {"is_error", false}, {"detail", "D"}}},
       ResultFailed, "D", "", 0, 0, 0},
      {"error flag first text wins",
       {{{"type", "result"}, {"is_error", true}, {"error", "E"}, {"detail", "D"}, {"result", "R"}}},
       ResultFailed, "E", "R", 0, 1, 1},
      {"error flag without details", {{{"type", "result"}, {"is_error", true}}}, ResultFailed, "", "", 0, 0, 0},
      {"earlier text keeps the output",
       {{{"type", "text"}, {"part", {{"text", "abc"}}}}, {{"type", "result"}, {"result", "other"}}},
       ResultCompleted, "", "abc", 3, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each case, since the state ignores lines once it has seen a result.
    reset();
    for (const auto& e : c.events) state->handleLine(line(e));
    EXPECT_TRUE(state->sawResult);
    EXPECT_EQ(state->resultStatus, c.status);
    EXPECT_EQ(state->resultError, c.error);
    EXPECT_EQ(state->output, c.output);
    EXPECT_EQ(state->textBytes, c.textBytes);
    EXPECT_EQ(state->resultBytes, c.resultBytes);
    size_t texts = 0;
    // The comparison adds 1 for a text message and 0 for another kind.
    for (const auto& m : drain()) texts += m.Type == MessageText;
    EXPECT_EQ(texts, c.texts);
  }
}

// Compares the two kinds of error event. Neither loses an earlier text when its own is missing,
// but only the plain "error" then sends a message.
TEST_F(CursorStreamTest, ErrorEventsKeepTheLastText) {
  feed({
      line({{"type", "error"}, {"detail", "first"}}),
      line({{"type", "error"}}),
      line({{"type", "system"}, {"subtype", "error"}}),
      line({{"type", "system"}, {"subtype", "other"}, {"error", "ignored"}}),
  });
  // The two errors without text left it alone, and so did the "system" line of another subtype,
  // although that one carries an error member.
  EXPECT_EQ(state->lastError, "first");
  auto got = drain();
  ASSERT_EQ(got.size(), 2u) << "a system error without text sends nothing";
  EXPECT_EQ(got[0].Content, "first");
  EXPECT_EQ(got[1].Type, MessageError);
  EXPECT_EQ(got[1].Content, "");
  // With neither "error" nor "detail" present, the text comes from "result", the last choice.
  feed({line({{"type", "system"}, {"subtype", "error"}, {"result", "sys"}})});
  EXPECT_EQ(state->lastError, "sys");
  ASSERT_EQ(drain().size(), 1u);
}

// Step usage and result usage are kept in separate maps, so the test checks that neither kind of
// event writes to the other's map.
TEST_F(CursorStreamTest, UsageSourcesAndModels) {
  auto step = [](int in, int out, int read, const char* model = "m1") {
    json e = {{"type", "step_finish"}, {"part", {{"tokens", {{"input", in}, {"output", out}, {"cache", {{"read", read}}}}}}}};
    // A null model leaves the member out, which the last check uses to reach the "cursor"
    // fallback.
    if (model) e["model"] = model;
    return line(e);
  };
  feed({step(10, 5, 2), step(20, 5, 0),
        line({{"type", "step_finish"}, {"model", "m1"},
              {"part", {{"tokens", {{"input", "x"}, {"output", 1}, {"cache", {{"read", 1.5}}}}}}}}),
        line({{"type", "result"}, {"result", "ok"}})});
  // Inputs 10 + 20 + 0, outputs 5 + 5 + 1 and cache reads 2 + 0 + 0. The third step's unreadable
  // input and cache count as 0, while its readable output is kept.
  EXPECT_EQ(state->stepUsage, (usageMap{{"m1", TokenUsage{.InputTokens = 30, .OutputTokens = 11, .CacheReadTokens = 2}}}));
  EXPECT_FALSE(state->resultHadUsage);
  // A result without counts must not even create an entry of zeros.
  EXPECT_TRUE(state->resultUsage.empty());

  // In the first case the top-level 7 beats the nested 100, and " rm " is trimmed. In the second a
  // 0 yields to the next spelling, 12, and 3 is taken before 4.
  struct Case {
    std::string name, runModel;
    json result;
    usageMap want;
    bool had;
  } cases[] = {
      {"top-level counts under the result's model", "run",
       {{"type", "result"}, {"model", " rm "}, {"inputTokens", 7}, {"usage", {{"input_tokens", 100}}}},
       {{"rm", TokenUsage{.InputTokens = 7}}}, true},
      {"first non-zero spelling", "run",
       {{"type", "result"}, {"usage", {{"input_tokens", 0}, {"inputTokens", 12}, {"cacheReadTokens", 3},
                                       {"cache_read_input_tokens", 4}, {"cacheCreationInputTokens", 5}}}},
       {{"run", TokenUsage{.InputTokens = 12, .CacheReadTokens = 3, .CacheWriteTokens = 5}}}, true},
      {"zero usage still an entry, under cursor", "", {{"type", "result"}, {"usage", json::object()}},
       {{"cursor", TokenUsage{}}}, true},
      {"null usage is none", "", {{"type", "result"}, {"usage", nullptr}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.runModel);
    feed({line(c.result)});
    EXPECT_EQ(state->resultUsage, c.want);
    EXPECT_EQ(state->resultHadUsage, c.had);
    EXPECT_TRUE(state->stepUsage.empty());
  }
  // Neither the event nor the run names a model here.
  reset();
  feed({step(1, 2, 3, nullptr)});
  EXPECT_EQ(state->stepUsage, (usageMap{{"cursor", TokenUsage{.InputTokens = 1, .OutputTokens = 2, .CacheReadTokens = 3}}}));
}

// Checks that names sent by the agent cannot grow the map past its limit, and that types, subtypes
// and ignored events are counted apart.
TEST_F(CursorStreamTest, UnhandledTypeTallyIsBounded) {
  feed({line({{"type", "connection"}}), line({{"type", "retry"}}), line({{"type", ""}}), line({{"type", "a b"}}),
        line({{"type", "thinking"}, {"subtype", "odd"}}), line({{"type", "tool_call"}, {"subtype", "odd"}})});
  // The empty type reads as unknown and "a b" as invalid; "connection" and "retry" are not
  // tallied.
  EXPECT_EQ(state->unhandled.summary(), "invalid=1,unknown=1");
  EXPECT_EQ(state->unhandledSubtypeCount, 2);
  // Two names are already held, so t0 to t13 fill the 14 places left and t14 to t19 go to the
  // overflow entry, which makes its 6.
  for (int i = 0; i < 20; ++i) state->handleLine(line({{"type", "t" + std::to_string(i)}}));
  state->handleLine(line({{"type", "t0"}}));
  // The two earlier events, the twenty names and the repeated t0.
  EXPECT_EQ(state->unhandled.count, 23);
  // Sixteen names plus the overflow entry.
  EXPECT_EQ(state->unhandled.names.size(), 17u);
  EXPECT_EQ(state->unhandled.names.at("(overflow)"), 6);
  EXPECT_EQ(state->unhandled.names.at("t0"), 2) << "a known name is counted under itself";
  // Six events in the first feed, then 20 and 1; the tallied ones count here as well.
  EXPECT_EQ(state->eventCount, 27);
}

// "A" and "B" belong to one block and are not separated, with the empty delta between them sending
// nothing. Closing twice in a row still gives a single separator before "D".
TEST_F(CursorStreamTest, ThinkingBlocksAreSeparated) {
  auto delta = [](const char* t) { return line({{"type", "thinking"}, {"subtype", "delta"}, {"text", t}}); };
  feed({delta("A"), delta(""), delta("B"), line({{"type", "thinking"}, {"subtype", "completed"}}), delta("C"),
        line({{"type", "thinking"}, {"subtype", "completed"}}), line({{"type", "thinking"}, {"subtype", "completed"}}),
        delta("D")});
  std::vector<std::string> got;
  for (const auto& m : drain()) {
    EXPECT_EQ(m.Type, MessageThinking);
    got.push_back(m.Content);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "\n\nC", "\n\nD"}));
}

// Sends one message with five blocks, then one whose content is no list and one with no message at
// all.
TEST_F(CursorStreamTest, AssistantBlocksGoThroughTheTools) {
  feed({line({{"type", "assistant"},
              {"message",
               {{"content", json::array({{{"type", "text"}, {"text", "hi "}},
                                         {{"type", "thinking"}, {"text", "hmm"}},
                                         {{"type", "tool_use"}, {"id", "t1"}, {"name", "read"}, {"input", {{"path", "a"}}}},
                                         {{"type", "image"}, {"text", "skip"}},
                                         {{"type", "output_text"}, {"text", "there"}}})}}}}),
        line({{"type", "assistant"}, {"message", {{"content", "not a list"}}}}),
        line({{"type", "assistant"}})});
  auto got = drain();
  // Five blocks give four messages in their original order; the image block is skipped although it
  // has text.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Type, MessageText);
  EXPECT_EQ(got[1].Type, MessageThinking);
  EXPECT_EQ(got[1].Content, "hmm");
  EXPECT_EQ(got[2].Type, MessageToolUse);
  EXPECT_EQ(got[2].Tool, "read");
  EXPECT_EQ(got[2].CallID, "t1");
  EXPECT_EQ(got[2].Input.at("path"), "a");
  EXPECT_EQ(got[3].Content, "there");
  EXPECT_EQ(state->output, "hi there");
  // "hi " has 3 bytes and "there" 5; the thinking text is left out.
  EXPECT_EQ(state->textBytes, 8);
  // Counts events, so the two that yielded no blocks are included.
  EXPECT_EQ(state->assistantEventCount, 3);
  // This counter covers separate tool_use and tool_call events, not tool uses inside an assistant
  // message.
  EXPECT_EQ(state->toolUseCount, 0);
  EXPECT_EQ(tools->Activity().first, 1) << "the assistant's tool use is in flight";
}

// Needs no fixture, since parsing touches neither queue nor tools. The rows go from a full call to
// a payload that is no object, and each checks that what could be read survives: the last keeps
// its call id, and the one with an unreadable pid stays a background shell with pid 0.
TEST(CursorToolCallTest, ParseTable) {
  struct Case {
    std::string name;
    json event;
    std::string tool, callID, result;
    bool hasInput, background;
    int64_t pid;
  } cases[] = {
      {"first ToolCall key in byte order, call id cut at its line feed",
       {{"call_id", "  c1 \n second"},
        {"tool_call", {{"zzToolCall", {{"args", {{"a", 1}}}}}, {"editToolCall", {{"args", {{"p", "x"}}}, {"result", {{"ok", true}}}}}}}},
       "edit", "c1", R"({"ok":true})", true, false, 0},
      {"short key and toolCallId fallback",
       {{"call_id", " "}, {"tool_call", {{"ToolCall", {{"args", json::object()}}}, {"toolCallId", " tc\nx"}}}},
       "", "tc", "", false, false, 0},
      {"background shell with pid",
       {{"tool_call", {{"shellToolCall", {{"args", {{"command", "sleep 9 &"}}},
                                          {"result", {{"isBackground", true}, {"success", {{"pid", 4242}}}}}}}}}},
       "shell", "", R"({"isBackground":true,"success":{"pid":4242}})", true, true, 4242},
      {"background flag only for the shell",
       {{"tool_call", {{"grepToolCall", {{"result", {{"isBackground", true}, {"success", {{"pid", 1}}}}}}}}}},
       "grep", "", R"({"isBackground":true,"success":{"pid":1}})", false, false, 0},
      {"unreadable pid", {{"tool_call", {{"shellToolCall", {{"result", {{"isBackground", true}, {"success", {{"pid", "1"}}}}}}}}}},
       "shell", "", R"({"isBackground":true,"success":{"pid":"1"}})", false, true, 0},
      {"args of another type: neither input nor result",
       {{"tool_call", {{"shellToolCall", {{"args", "ls"}, {"result", {{"isBackground", true}}}}}}}},
       "shell", "", "", false, false, 0},
      {"payload not an object", {{"call_id", "c"}, {"tool_call", "x"}}, "", "c", "", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in a named string because the event keeps views into it that parseCursorToolCall reads.
    const std::string text = c.event.dump();
    cursorStreamEvent e;
    ASSERT_TRUE(decodeCursorStreamEvent(text, e));
    cursorToolCall call = parseCursorToolCall(e);
    EXPECT_EQ(call.Name, c.tool);
    EXPECT_EQ(call.CallID, c.callID);
    EXPECT_EQ(call.Result, c.result);
    EXPECT_EQ(call.Input.has_value(), c.hasInput);
    EXPECT_EQ(call.Background, c.background);
    EXPECT_EQ(call.PID, c.pid);
  }
}

// Starts two background shells whose completion lines differ only in id and pid. The fixture
// accepts 4242 and refuses 13, so one result is withheld and the other sent.
TEST_F(CursorStreamTest, ToolEventsAndBackgroundShells) {
  auto shell = [](const char* id, int pid) {
    return line({{"type", "tool_call"}, {"subtype", "completed"}, {"call_id", id},
                 {"tool_call", {{"shellToolCall", {{"result", {{"isBackground", true}, {"success", {{"pid", pid}}}}}}}}}});
  };
  feed({
      line({{"type", "tool_use"}, {"tool_name", "read"}, {"tool_id", "u1"}, {"parameters", {{"p", 1}}}}),
      line({{"type", "tool_result"}, {"tool_id", "u1"}, {"output", "contents"}}),
      line({{"type", "tool_call"}, {"subtype", "started"}, {"call_id", "b1"},
            {"tool_call", {{"shellToolCall", {{"args", {{"command", "serve &"}}}}}}}}),
      shell("b1", 4242),
      line({{"type", "tool_call"}, {"subtype", "started"}, {"call_id", "b2"}}),
      shell("b2", 13),
      line({{"type", "system"}, {"subtype", "task_notification"}}),
  });
  // Both pids reached the capture function, in the order of their completion events.
  EXPECT_EQ(captured, (std::vector<int64_t>{4242, 13}));
  // One tool_use and two started calls. The second call has no payload and still counts, with an
  // empty tool name.
  EXPECT_EQ(state->toolUseCount, 3);
  std::vector<std::string> seen;
  // Flattens each message to type, call id and output, so that one comparison checks content and
  // order together.
  for (const auto& m : drain()) seen.push_back(m.Type + ":" + m.CallID + ":" + m.Output);
  EXPECT_EQ(seen, (std::vector<std::string>{"tool-use:u1:", "tool-result:u1:contents", "tool-use:b1:", "tool-use:b2:",
                                            R"(tool-result:b2:{"isBackground":true,"success":{"pid":13}})"}))
      << "the refused shell is reported at once, the owned one withheld";
  // Only b1 is left in flight: u1 and b2 have had their results, and the task notification
  // released nothing because the held shell is still alive.
  EXPECT_EQ(tools->Activity().first, 1);
  EXPECT_EQ(tools->tracked(), 1u);
  EXPECT_TRUE(logs->Find("cannot own Cursor background shell; returning launch result for idle watchdog fallback"));
}

}  // namespace
}  // namespace cursor_stream_test
}  // namespace kelm::agent
