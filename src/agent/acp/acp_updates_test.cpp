/*
 * Checks how ACP session updates become run messages and how the free readers decode an agent's
 * answers. Most session cases go through a harness that parses a JSON line, hands its members to
 * handleNotification and records what the callbacks deliver. They mostly compare the whole message
 * list, so order, duplicates and missing messages count as much as content. The other cases pass
 * raw JSON text or plain strings straight to a reader. Expectations are read right after the call
 * without waiting, so they hold only while callbacks run before the call returns.
 */
#include "agent/acp/acp_updates.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace acp_updates_test {
namespace {

// A message reduced to the fields a case compares; absent input is "{}".
struct msg {
  // The helpers below use designated initialisers, which must name these members in declaration
  // order, so reordering them breaks the build. A member added here must also be filled in reduce,
  // or it is compared as empty on both sides.
  std::string type, tool, callID, input, content, output, status;
  friend bool operator==(const msg&, const msg&) = default;
  // GoogleTest prints a value through this operator when an expectation fails; without it a
  // mismatch in a message list would show as raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const msg& m) {
    return os << "{" << m.type << " tool=" << m.tool << " id=" << m.callID << " input=" << m.input
              << " content=" << m.content << " output=" << m.output << " status=" << m.status << "}";
  }
};

// The input goes through a compact dump with sorted keys, so expected inputs are written without
// blanks, as in {"path":"/tmp/a.txt"}. The output is copied as it stands, so expected outputs must
// match the agent's spacing exactly.
msg reduce(const Message& m) {
  return msg{m.Type, m.Tool, m.CallID, nlohmann::json(m.Input).dump(), m.Content, m.Output, m.Status};
}

// The input has to be spelled out as "{}" here: reduce dumps an empty map to that text, and a
// default empty string would match no message.
msg text(std::string s) { return msg{.type = "text", .input = "{}", .content = std::move(s)}; }
msg thinking(std::string s) { return msg{.type = "thinking", .input = "{}", .content = std::move(s)}; }
// The default input stands for a call that is reported without its arguments being known.
msg toolUse(std::string tool, std::string id, std::string input = "{}") {
  return msg{.type = "tool-use", .tool = std::move(tool), .callID = std::move(id), .input = std::move(input)};
}
// The tool name is left empty, so the cases require a result to refer to its call by id alone; a
// result that also carried the name would fail the comparison.
msg toolResult(std::string id, std::string output, std::string status = "completed") {
  return msg{.type = "tool-result", .callID = std::move(id), .input = "{}", .output = std::move(output),
             .status = std::move(status)};
}

// A client's update state with every callback recording.
struct harness {
  // The callbacks capture the harness by address, so it must stay where it was built. The mutexes
  // inside this member already keep the harness from being copied or moved.
  acpSessionUpdates u;
  std::vector<msg> messages;
  // Filled for every line fed in, including those that lead to no message, because the
  // notification callback runs before any filtering.
  std::vector<std::string> methods;
  std::vector<hermesPromptResult> prompts;
  int activity = 0;

  // acceptNotification stays unset, which lets every update kind through; a case that wants a
  // filter installs its own before feeding updates.
  explicit harness(bool carriesFinalInput = false) {
    u.onMessage = [this](const Message& m) { messages.push_back(reduce(m)); };
    u.onNotification = [this](const std::string& method, std::string_view) { methods.push_back(method); };
    u.onActivity = [this] { ++activity; };
    u.onPromptDone = [this](const hermesPromptResult& r) { prompts.push_back(r); };
    u.toolStartCarriesFinalInput = carriesFinalInput;
  }

  // ASSERT_TRUE leaves only this function, not the calling test. A line that is not a JSON object
  // is therefore reported and skipped, and the test goes on with the remaining lines.
  void line(const std::string& text) {
    auto members = rawObjectFields(text);
    ASSERT_TRUE(members) << text;
    u.handleNotification(*members);
  }
  // The update is pasted into the envelope as text, so it must be valid JSON by itself. Pasting
  // also keeps its spacing and number spelling, which the raw output cases depend on; building the
  // line from a parsed value would lose both.
  void update(const std::string& update, const std::string& method = "session/update") {
    line(R"({"jsonrpc": "2.0", "method": ")" + method + R"(", "params": {"sessionId": "s1", "update": )" + update +
         "}}");
  }
};

// An empty want list means the update must leave no trace among the messages. Chunk text is passed
// on untrimmed, so " Hello\n" keeps its blank and line feed; chunks are pieces of one stream, and
// trimming them would run words together. The content's "type" must be a string when present, but
// its value is not checked: an "image" block with text "t" still gives a text message.
TEST(ACPSessionUpdatesTest, ChunksBecomeTextAndThinkingMessages) {
  struct Case {
    std::string update;
    std::vector<msg> want;
  };
  // An update comes in two shapes: flat, with the kind in "sessionUpdate" or "type", or wrapped,
  // with the kind as the name of the single member around the payload. The last row has a single
  // member too, but "content" names no kind, so it yields nothing.
  const Case cases[] = {
      {R"({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": " Hello\n"}})",
       {text(" Hello\n")}},
      {R"({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": ""}})", {}},
      {R"({"agentThoughtChunk": {"content": {"type": "text", "text": "pondering"}}})", {thinking("pondering")}},
      {R"({"type": "AGENT-MESSAGE-CHUNK", "content": {"type": "image", "text": "t"}})", {text("t")}},
      {R"({"sessionUpdate": " AgentThought_Chunk ", "content": {"text": "x"}})", {thinking("x")}},
      // "sessionUpdate" is read before "type".
      {R"({"sessionUpdate": "agent_thought_chunk", "type": "agent_message_chunk", "content": {"text": "x"}})",
       {thinking("x")}},
      // Members of the wrong type drop the update.
      {R"({"sessionUpdate": "agent_message_chunk", "content": {"type": 1, "text": "x"}})", {}},
      {R"({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": 5}})", {}},
      {R"({"sessionUpdate": "agent_message_chunk", "content": "plain"})", {}},
      {R"({"sessionUpdate": "agent_message_chunk", "content": [{"type": "text", "text": "x"}]})", {}},
      {R"({"agent_message_chunk": "not an object"})", {}},
      {R"({"sessionUpdate": "available_commands_update", "content": {"text": "x"}})", {}},
      {R"({"content": {"text": "x"}})", {}},
  };
  for (const auto& c : cases) {
    // A fresh harness for each row keeps one row's messages out of the next comparison.
    harness h;
    h.update(c.update);
    EXPECT_EQ(h.messages, c.want) << c.update;
  }
}

// Both word orders of the turn's end map to "turn_end". An inner blank is not a separator, so
// "tool call" is unknown although "toolCall" and "tool-call" style spellings are accepted.
TEST(ACPSessionUpdatesTest, KindNormalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"agent_message_chunk", "agent_message_chunk"}, {"AgentMessageChunk", "agent_message_chunk"},
      {"agent-thought-chunk", "agent_thought_chunk"}, {"toolCall", "tool_call"},
      {"TOOL_CALL_UPDATE", "tool_call_update"},       {"usageUpdate", "usage_update"},
      {"end_turn", "turn_end"},                       {"TurnEnd", "turn_end"},
      {"plan", ""},                                   {"", ""},
      {"tool call", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeACPUpdateType(in), want) << in;

  // The wrapped shape: the member's name gives the kind, and the payload is the member's value
  // with its spacing intact. The payload is a view, so the argument is a literal that outlives the
  // call; a temporary string could leave it dangling.
  auto [kind, payload] = normalizeACPUpdate(R"({"usage_update": {"usage": {}}})");
  EXPECT_EQ(kind, "usage_update");
  EXPECT_EQ(payload, R"({"usage": {}})");
  // Two members and no kind: nothing.
  EXPECT_EQ(normalizeACPUpdate(R"({"a": {}, "b": {}})").first, "");
}

TEST(ACPSessionUpdatesTest, ActivityAcceptanceAndMethods) {
  const std::string chunk = R"({"sessionUpdate": "agent_message_chunk", "content": {"text": "hi"}})";
  {
    harness h;
    h.update(R"({"sessionUpdate": "plan", "entries": []})");
    EXPECT_EQ(h.activity, 1) << "an unknown kind is still activity";
    EXPECT_TRUE(h.messages.empty());
  }
  {
    harness h;
    std::vector<std::string> asked;
    // The filter receives the normalised kind, so "plan", which this client does not know, arrives
    // as an empty string. It is accepted here and becomes the one counted activity, while the
    // refused chunk counts for nothing.
    h.u.acceptNotification = [&](const std::string& kind) {
      asked.push_back(kind);
      return kind != "agent_message_chunk";
    };
    h.update(chunk);
    h.update(R"({"sessionUpdate": "plan"})");
    EXPECT_EQ(asked, (std::vector<std::string>{"agent_message_chunk", ""}));
    EXPECT_EQ(h.activity, 1) << "a refused update is not activity";
    EXPECT_TRUE(h.messages.empty());
  }
  {
    harness h;
    h.update(chunk, "session/notification");
    h.update(chunk, "session/other");
    h.line(R"({"method": 5, "params": {}})");
    h.line(R"({"method": "session/update", "params": {"sessionId": "s1"}})");
    h.line(R"({"method": "session/update", "params": {"update": null}})");
    h.line(R"({"method": "session/update", "params": "x"})");
    // All six lines are recorded, the one with a numeric method as an empty name. Only the first
    // one has both a handled method and an update object, hence one message and one activity
    // below.
    EXPECT_EQ(h.methods, (std::vector<std::string>{"session/notification", "session/other", "", "session/update",
                                                   "session/update", "session/update"}));
    EXPECT_EQ(h.messages, (std::vector<msg>{text("hi")}));
    EXPECT_EQ(h.activity, 1);
  }
}

// One run of updates against a single harness, with the complete list of messages it must produce
// in order.
struct flowCase {
  std::string name;
  // Sets toolStartCarriesFinalInput. A start without structured input is then reported at once: "$
  // go test ./..." becomes the input {"text":"$ go test ./..."}, while a text that is no prompt
  // line, such as {"cmd": "ls"}, is left out and the call is reported with no input. Later text
  // does not change what was reported.
  bool carriesFinalInput;
  std::vector<std::string> updates;
  std::vector<msg> want;
};

// A call whose input is known is reported at its start; otherwise a pending record holds it back
// until an update brings the input or the call ends, and its "tool-use" then goes out just before
// the "tool-result". Once the call ends the record is gone, so a second end is treated like the
// end of a call never started: c9 is reported again, this time without the input {"path":"f"}.
TEST(ACPSessionUpdatesTest, ToolCallFlows) {
  // An empty input object counts as not yet known. For e1 the first start with {} sends nothing,
  // the repeat with "ls" sends the "tool-use", and the third start with "pwd" adds nothing because
  // the call is already reported. For c2 the text {"old": 1} is replaced by {"new": 2}, the empty
  // content list leaves that in place, and the end parses it into the input. Output is taken from
  // rawOutput, then output, then content, with "" and null passed over.
  const flowCase cases[] = {
      {"input known at the start",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "c1", "title": "read: /tmp/a.txt", "kind": "read",
            "rawInput": {"path": "/tmp/a.txt"}})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "c1", "status": "completed", "rawOutput": "data"})"},
       {toolUse("read_file", "c1", R"({"path":"/tmp/a.txt"})"), toolResult("c1", "data")}},
      {"input member order: rawInput, input, parameters",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "c1", "name": "n",
            "parameters": {"p": 1}, "input": {"i": 1}})"},
       {toolUse("n", "c1", R"({"i":1})")}},
      {"deferred until the end; progress replaces the text",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "c2", "title": "Patch file: a.go", "kind": "edit",
            "content": [{"type": "content", "content": {"type": "text", "text": "{\"old\": 1}"}}]})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "c2", "status": "in_progress",
            "content": [{"type": "content", "content": {"type": "text", "text": " {\"new\": 2} "}}]})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "c2", "status": "in_progress", "content": []})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "c2", "status": "completed", "output": "ok"})"},
       {toolUse("Patch file", "c2", R"({"new":2})"), toolResult("c2", "ok")}},
      {"deferred text that is no object",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "c3", "title": "terminal: ls", "kind": "execute",
            "content": [{"type": "content", "content": {"type": "text", "text": "  $ ls -la  "}}]})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "c3", "status": "failed"})"},
       {toolUse("terminal", "c3", R"({"text":"$ ls -la"})"), toolResult("c3", "", "failed")}},
      {"deferred call takes the end's input",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "c4", "title": "search: x"})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "c4", "status": "completed",
            "rawInput": {"q": "x"}, "rawOutput": {"hits": 3}})"},
       {toolUse("search_files", "c4", R"({"q":"x"})"), toolResult("c4", R"({"hits": 3})")}},
      {"deferred call with nothing known",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "c5", "title": "think"})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "c5", "status": "completed"})"},
       {toolUse("think", "c5"), toolResult("c5", "")}},
      {"start carries a shell command",
       true,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "c6", "kind": "execute",
            "content": [{"type": "content", "content": {"type": "text", "text": "$ go test ./..."}}]})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "c6", "status": "in_progress",
            "content": [{"type": "content", "content": {"type": "text", "text": "ignored"}}]})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "c6", "status": "completed", "rawOutput": "PASS"})"},
       {toolUse("terminal", "c6", R"({"text":"$ go test ./..."})"), toolResult("c6", "PASS")}},
      {"start without a command is reported without input",
       true,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "c7", "kind": "execute",
            "content": [{"type": "content", "content": {"type": "text", "text": "{\"cmd\": \"ls\"}"}}]})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "c7", "status": "completed"})"},
       {toolUse("terminal", "c7"), toolResult("c7", "")}},
      {"end of a call never started",
       false,
       {R"({"sessionUpdate": "tool_call_update", "toolCallId": "c8", "status": "completed", "name": "fetch: url",
            "kind": "fetch", "input": {"url": "u"}, "rawOutput": "page"})"},
       {toolUse("fetch", "c8", R"({"url":"u"})"), toolResult("c8", "page")}},
      {"a second end repeats the pair",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "c9", "title": "read: f", "rawInput": {"path": "f"}})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "c9", "status": "completed", "rawOutput": "1"})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "c9", "status": "completed", "title": "read: f",
            "rawOutput": "2"})"},
       {toolUse("read_file", "c9", R"({"path":"f"})"), toolResult("c9", "1"), toolUse("read_file", "c9"),
        toolResult("c9", "2")}},
      {"a status with a capital letter does not end the call",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "d1", "title": "write: f"})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "d1", "status": "Completed"})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "d1", "status": "completed"})"},
       {toolUse("write_file", "d1"), toolResult("d1", "")}},
      {"a start seen twice keeps the later record",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "d2", "title": "read: a"})",
        R"({"sessionUpdate": "tool_call", "toolCallId": "d2", "title": "write: a"})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "d2", "status": "completed"})"},
       {toolUse("write_file", "d2"), toolResult("d2", "")}},
      {"an announcement with empty input waits for the repeat that carries it",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "e1", "title": "terminal", "kind": "execute", "rawInput": {}})",
        R"({"sessionUpdate": "tool_call", "toolCallId": "e1", "title": "terminal", "kind": "execute",
            "rawInput": {"command": "ls"}})",
        R"({"sessionUpdate": "tool_call", "toolCallId": "e1", "title": "terminal", "rawInput": {"command": "pwd"}})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "e1", "status": "completed", "rawOutput": "a"})"},
       {toolUse("terminal", "e1", R"({"command":"ls"})"), toolResult("e1", "a")}},
      {"empty input until a running update brings it",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "e2", "title": "read: f", "rawInput": {}})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "e2", "status": "in_progress", "rawInput": {"path": "f"}})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "e2", "status": "completed", "rawInput": {"path": "g"}})"},
       {toolUse("read_file", "e2", R"({"path":"f"})"), toolResult("e2", "")}},
      {"empty input that never fills is reported at the end",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "e3", "title": "think", "rawInput": {}})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "e3", "status": "completed", "rawInput": {}})"},
       {toolUse("think", "e3"), toolResult("e3", "")}},
      {"MCP content blocks as output are shown as their text",
       false,
       {R"({"sessionUpdate": "tool_call_update", "toolCallId": "m1", "status": "completed", "title": "t",
            "rawOutput": [{"type": "text", "text": "one"}, {"type": "text", "text": "two"}]})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "m2", "status": "completed", "title": "t",
            "rawOutput": [{"type": "image", "data": "x"}]})"},
       {toolUse("t", "m1"), toolResult("m1", "one\ntwo"), toolUse("t", "m2"),
        toolResult("m2", R"([{"type": "image", "data": "x"}])")}},
      {"output precedence",
       false,
       {R"({"sessionUpdate": "tool_call_update", "toolCallId": "o1", "status": "completed", "title": "t",
            "rawOutput": "raw", "output": "out", "content": [{"type": "content", "content": {"type": "text", "text": "c"}}]})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "o2", "status": "completed", "title": "t",
            "rawOutput": "", "output": ["a",  1], "content": [{"type": "content", "content": {"type": "text", "text": "c"}}]})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "o3", "status": "completed", "title": "t",
            "rawOutput": null, "content": [{"type": "content", "content": {"type": "text", "text": "c"}}]})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "o4", "status": "completed", "title": "t",
            "rawOutput": {"z": 1,   "a": 2.50}})"},
       {toolUse("t", "o1"), toolResult("o1", "raw"), toolUse("t", "o2"), toolResult("o2", R"(["a",  1])"),
        toolUse("t", "o3"), toolResult("o3", "c"), toolUse("t", "o4"), toolResult("o4", R"({"z": 1,   "a": 2.50})")}},
      // A member of the wrong type drops the whole update.
      {"rawInput that is a string",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "x1", "title": "read: f", "rawInput": "{\"path\": \"f\"}"})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "x1", "status": "completed", "rawInput": "f"})"},
       {}},
      {"content that is an object",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "x2", "title": "read: f", "rawInput": {},
            "content": {"type": "content"}})"},
       {}},
      {"numeric ids and statuses",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": 7, "title": "read: f", "rawInput": {}})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "x3", "status": 1})",
        R"({"sessionUpdate": "tool_call_update", "toolCallId": "x3", "status": "completed", "kind": ["read"]})"},
       {}},
      {"nulls read as empty",
       false,
       {R"({"sessionUpdate": "tool_call", "toolCallId": "n1", "title": null, "name": "nm", "rawInput": null,
            "input": {"a": null}, "content": null})"},
       {toolUse("nm", "n1", R"({"a":null})")}},
  };
  for (const auto& c : cases) {
    harness h(c.carriesFinalInput);
    // The updates of a row share one harness because the pending record made by a start must still
    // be there for the later updates.
    for (const auto& u : c.updates) h.update(u);
    EXPECT_EQ(h.messages, c.want) << c.name;
  }
}

// Without input the start is only recorded, so the record exists with its name already mapped from
// the title and emitted still false. The end of the call removes it, after which looking it up and
// taking it both find nothing.
TEST(ACPSessionUpdatesTest, PendingRecordsFollowTheCallsLifecycle) {
  harness h;
  h.update(R"({"sessionUpdate": "tool_call", "toolCallId": "p1", "title": "read: f"})");
  // The shared pointer keeps this record alive after the end of the call has dropped it from the
  // table, so holding on to it does not make the later lookups succeed.
  auto rec = h.u.getPendingTool("p1");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->emitted);
  EXPECT_EQ(rec->toolName, "read_file");
  h.update(R"({"sessionUpdate": "tool_call_update", "toolCallId": "p1", "status": "completed"})");
  EXPECT_FALSE(h.u.getPendingTool("p1"));
  EXPECT_FALSE(h.u.takePendingTool("p1"));
}

// A bad item is skipped by itself and its neighbours still count, unlike an ill-typed member of an
// update, which drops the whole update. An empty text adds no blank line, and the line feed at the
// end of "two\n" is kept.
TEST(ExtractACPToolCallTextTest, Table) {
  struct Case {
    std::string name, items, want;
  };
  // Sizes are byte lengths, so "é" counts 2, and a null newText counts 0. A missing or empty
  // oldText marks the file as new; otherwise both sizes are shown, as in 10 to 12 for the first
  // row. A diff without a path gives nothing.
  const Case cases[] = {
      {"edited file", R"([{"type": "diff", "path": "a.go", "oldText": "0123456789", "newText": "0123456789ab"}])",
       "--- a.go\n+++ a.go\n(edited: 10 \u2192 12 bytes)"},
      {"new file", R"([{"type": "diff", "path": "a.go", "oldText": "", "newText": "0123456789ab"}])",
       "--- a.go\n+++ a.go\n(new file, 12 bytes)"},
      {"lengths in bytes", R"([{"type": "diff", "path": "é", "oldText": "é", "newText": null}])",
       "--- é\n+++ é\n(edited: 2 \u2192 0 bytes)"},
      {"diff without a path", R"([{"type": "diff", "oldText": "a", "newText": "b"}])", ""},
      {"diff with a text of another type", R"([{"type": "diff", "path": "p", "oldText": 3, "newText": "b"}])", ""},
      {"pieces joined by a line feed",
       R"([{"type": "content", "content": {"type": "text", "text": "one"}},
           {"type": "content", "content": {"type": "text", "text": ""}},
           {"type": "diff", "path": "p", "newText": "xy"},
           {"type": "terminal", "terminalId": "t1"},
           "not an item", 5, null, {"type": 9},
           {"type": "content", "content": {"type": "image", "text": "img"}},
           {"type": "content", "content": "flat"},
           {"type": "content", "content": {"type": "text", "text": "two\n"}}])",
       "one\n--- p\n+++ p\n(new file, 2 bytes)\ntwo\n"},
      {"no items", "[]", ""},
  };
  for (const auto& c : cases) {
    auto items = acpDecodeList(c.items);
    ASSERT_TRUE(items) << c.name;
    EXPECT_EQ(extractACPToolCallText(*items), c.want) << c.name;
  }
}

// The exact title "execute code" wins over any kind. Otherwise the trimmed text before the first
// colon decides, mapped if known and kept if not, so "custom tool: x:y" gives "custom tool".
TEST(HermesToolNameFromTitleTest, Table) {
  struct Case {
    std::string title, kind, want;
  };
  // Matching is case-sensitive: "read: /a" maps to read_file, but "Read: /a" stays "Read" even
  // with kind "read", since a title's prefix outranks the kind. The kind counts when there is no
  // prefix: "Editing" with "edit" gives write_file, an unknown kind such as "other" leaves the
  // title, and with no title the kind itself is the name.
  const Case cases[] = {
      {"execute code", "", "execute_code"},
      {"execute code", "edit", "execute_code"},
      {"Execute code", "", "Execute code"},
      {"", "edit", "write_file"},
      {"Editing", "edit", "write_file"},
      {"", "read", "read_file"},
      {"", "fetch", "web_search"},
      {"", "think", "thinking"},
      {"", "search", "search_files"},
      {"", "execute", "terminal"},
      {"", "Execute", "Execute"},
      {"", "delete", "delete"},
      {"Doing things", "other", "Doing things"},
      {":edit /a", "edit", "write_file"},
      {":edit /a", "move", ":edit /a"},
      {"terminal: ls", "execute", "terminal"},
      {" read : /a", "", "read_file"},
      {"write: /a", "", "write_file"},
      {"patch: a.go", "", "patch"},
      {"patching files: a", "", "patch"},
      {"Patch file: a.go", "edit", "Patch file"},
      {"search: foo", "", "search_files"},
      {"web search: foo", "", "web_search"},
      {"extract: http://x", "", "web_extract"},
      {"delegate: sub", "", "delegate_task"},
      {"analyze image: a.png", "", "vision_analyze"},
      {"Read: /a", "read", "Read"},
      {"custom tool: x:y", "", "custom tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(hermesToolNameFromTitle(c.title, c.kind), c.want) << c.title << "|" << c.kind;
}

TEST(ACPToolTextHelpersTest, ArgsInvocationAndRawText) {
  struct argsCase {
    std::string text;
    std::optional<std::string> want;  // dump of the map
  };
  // Only a text that is one JSON object from end to end becomes the input map. Lists, strings and
  // an object followed by more text are wrapped whole, after trimming, under "text"; blank text
  // and null give no input at all.
  const argsCase args[] = {
      {R"( {"a": [1, 2]} )", R"({"a":[1,2]})"}, {"null", std::nullopt},     {"   ", std::nullopt},
      {"[1, 2]", R"({"text":"[1, 2]"})"},       {R"("s")", R"({"text":"\"s\""})"},
      {" ls -la\n", R"({"text":"ls -la"})"},    {R"({"a": 1} trailing)", R"({"text":"{\"a\": 1} trailing"})"},
  };
  for (const auto& c : args) {
    auto got = parseToolArgsJSON(c.text);
    // Going through an optional dump keeps "no input" distinct from an empty map, which would dump
    // as "{}".
    EXPECT_EQ(got ? std::optional<std::string>(nlohmann::json(*got).dump()) : std::nullopt, c.want) << c.text;
  }

  struct invocationCase {
    std::string tool, text;
    bool want;
  };
  // The text is trimmed before the test, and a command must follow the prompt sign: "$ " is
  // reduced to "$" and refused. The tool name must match exactly, so "Terminal" does not qualify.
  const invocationCase invocations[] = {
      {"terminal", "$ ls", true},   {"terminal", "  $ ls  ", true}, {"terminal", "$", false},
      {"terminal", "$ ", false},    {"terminal", "ls", false},      {"Terminal", "$ ls", false},
      {"execute_code", "$ ls", false},
  };
  for (const auto& c : invocations) {
    EXPECT_EQ(acpToolCallStartCarriesInvocation(c.tool, c.text), c.want) << c.tool << "|" << c.text;
  }

  // Values other than strings keep their spelling: 12.50 does not become 12.5, and the double
  // blank inside the object survives.
  const std::pair<std::string, std::string> raws[] = {
      {"", ""}, {"null", ""}, {R"("a\nb")", "a\nb"}, {"12.50", "12.50"}, {R"({"k":  [true]})", R"({"k":  [true]})"},
  };
  for (const auto& [raw, want] : raws) EXPECT_EQ(acpRawText(raw), want) << raw;
}

TEST(ACPSessionUpdatesTest, UsageUpdatesAccumulate) {
  harness h;
  h.update(R"({"sessionUpdate": "usage_update", "usage": {"inputTokens": 100, "outputTokens": 10}})");
  h.update(R"({"usageUpdate": {"usage": {"inputTokens": "90", "outputTokens": 25, "costUsdTicks": 7}}})");
  h.update(R"({"sessionUpdate": "usage_update", "usage": "garbage"})");
  h.update(R"({"sessionUpdate": "usage_update"})");
  h.u.mergeUsage(parseACPTokenUsageSnapshot(R"({"cacheWriteTokens": 4})"));
  // Totals keep the largest value seen, not the sum or the latest: input stays 100 after the later
  // 90, and output goes from 10 to 25, not 35. This suits snapshots that repeat running totals,
  // where adding would count tokens twice.
  EXPECT_EQ(h.u.accumulatedUsage(), (TokenUsage{.InputTokens = 100, .OutputTokens = 25, .CacheWriteTokens = 4,
                                                .CostUSDTicks = 7}));
  EXPECT_TRUE(h.messages.empty());
  // The four updates all count, even the two without readable usage; the direct mergeUsage call is
  // not an update and adds nothing.
  EXPECT_EQ(h.activity, 4);
}

TEST(ACPSessionUpdatesTest, PromptResults) {
  struct Case {
    std::string name, raw;
    // False means the callback must not run, and the remaining expectations of the row are then
    // unused.
    bool called;
    std::string stopReason, modelID;
    TokenUsage usage;
  };
  // A zero count in "usage" is treated as missing, so the first row takes output 50 from "_meta"
  // but keeps its own input of 12. An ill-typed "_meta" costs only the model id, whereas an
  // ill-typed stop reason suppresses the whole result.
  const Case cases[] = {
      {"usage with meta fallback",
       R"({"stopReason": "end_turn", "usage": {"outputTokens": 0, "inputTokens": 12},
           "_meta": {"outputTokens": 50, "modelId": " m-1 "}})",
       true, "end_turn", "m-1", {.InputTokens = 12, .OutputTokens = 50}},
      {"meta usage member", R"({"stopReason": "cancelled", "_meta": {"usage": {"costUsdTicks": 9}, "model_id": "m2"}})",
       true, "cancelled", "m2", {.CostUSDTicks = 9}},
      {"camel model id first", R"({"_meta": {"modelId": "a", "model_id": "b"}})", true, "", "a", {}},
      {"blank camel model id", R"({"_meta": {"modelId": "  ", "model_id": "b"}})", true, "", "b", {}},
      {"meta of the wrong type", R"({"stopReason": "x", "_meta": {"modelId": 3}})", true, "x", "", {}},
      {"empty object", "{}", true, "", "", {}},
      {"stop reason of the wrong type", R"({"stopReason": 1})", false, "", "", {}},
      {"not an object", R"(["end_turn"])", false, "", "", {}},
      {"null", "null", false, "", "", {}},
  };
  for (const auto& c : cases) {
    harness h;
    h.u.extractPromptResult(c.raw);
    // This has to stop the test on a mismatch, because the lines below index the first recorded
    // result.
    ASSERT_EQ(h.prompts.size(), c.called ? 1u : 0u) << c.name;
    if (!c.called) continue;
    EXPECT_EQ(h.prompts[0].stopReason, c.stopReason) << c.name;
    EXPECT_EQ(h.prompts[0].modelID, c.modelID) << c.name;
    // The cast limits the comparison to the token counts of the base; anything the snapshot type
    // adds to them is not checked here.
    EXPECT_EQ(static_cast<const TokenUsage&>(h.prompts[0].usage), c.usage) << c.name;
  }
}

// In the flat shape the update itself is read as the prompt result, in the wrapped shape the value
// of "endTurn" is. Both reach the same callback as the answer to a prompt request.
TEST(ACPSessionUpdatesTest, TurnEndUpdateReportsThePromptResult) {
  harness h;
  h.update(R"({"sessionUpdate": "turn_end", "stopReason": "end_turn", "usage": {"outputTokens": 3}})");
  h.update(R"({"endTurn": {"stopReason": "refusal"}})");
  ASSERT_EQ(h.prompts.size(), 2u);
  EXPECT_EQ(h.prompts[0].stopReason, "end_turn");
  EXPECT_EQ(h.prompts[0].usage.OutputTokens, 3);
  EXPECT_EQ(h.prompts[1].stopReason, "refusal");
  // The client leaves merging a prompt result's usage to the driver.
  EXPECT_EQ(h.u.accumulatedUsage(), TokenUsage{});
}

TEST(ACPResultReadersTest, SessionAuthAndModel) {
  // The session id comes back with its blanks, unlike the auth and model ids below, which are
  // trimmed.
  EXPECT_EQ(extractACPSessionID(R"({"sessionId": " s-1 "})"), " s-1 ");
  EXPECT_EQ(extractACPSessionID(R"({"sessionId": 1})"), "");
  EXPECT_EQ(extractACPSessionID("nope"), "");

  // Entries with a blank or missing id are skipped, but one id of the wrong type empties the whole
  // list, including the valid "a" next to it.
  EXPECT_EQ(extractACPAuthMethods(R"({"authMethods": [{"id": " a "}, {"id": ""}, {"name": "x"}, {"id": "b"}]})"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(extractACPAuthMethods(R"({"authMethods": [{"id": "a"}, {"id": 2}]})").empty());
  EXPECT_TRUE(extractACPAuthMethods(R"({"authMethods": "a"})").empty());

  // The order is "models" first, camel-case before snake-case, then the same two names at the top
  // level; a blank value passes the search on. A "models" member that is not an object ends it, so
  // the last "y" is not used.
  const std::pair<std::string, std::string> models[] = {
      {R"({"models": {"currentModelId": " p:m ", "current_model_id": "x"}, "currentModelId": "y"})", "p:m"},
      {R"({"models": {"currentModelId": " ", "current_model_id": "x"}, "currentModelId": "y"})", "x"},
      {R"({"models": {}, "currentModelId": "", "current_model_id": "z"})", "z"},
      {R"({"currentModelId": "y"})", "y"},
      {R"({"models": [], "currentModelId": "y"})", ""},
      {"{}", ""},
  };
  for (const auto& [raw, want] : models) EXPECT_EQ(extractACPCurrentModelID(raw), want) << raw;
}

TEST(ACPResultReadersTest, ModelIDs) {
  // The split is at the first colon and only when something precedes it: "a:b:c" gives "a" and
  // "b:c", while ":gpt-5" is left whole as a model.
  const std::tuple<std::string, std::string, std::string> splits[] = {
      {" openai:gpt-5 ", "openai", "gpt-5"}, {"gpt-5", "", "gpt-5"}, {":gpt-5", "", ":gpt-5"},
      {"a:b:c", "a", "b:c"},
  };
  for (const auto& [id, provider, model] : splits) {
    EXPECT_EQ(splitACPModelID(id), std::make_pair(provider, model)) << id;
  }
  struct Case {
    std::string wanted, actual;
    bool want;
  };
  // The comparison ignores case but is not symmetric, so the arguments must not be swapped. A
  // wanted id without a provider accepts any provider, while one with a provider needs the actual
  // id to name the same one: "openai:gpt-5" does not match a bare "gpt-5". A blank id on either
  // side matches nothing.
  const Case cases[] = {
      {"GPT-5", "openai:gpt-5", true},  {"openai:gpt-5", "gpt-5", false}, {"OpenAI:gpt-5", "openai:GPT-5", true},
      {"openai:gpt-5", "azure:gpt-5", false}, {"gpt-5", "gpt-4", false},   {" ", "gpt-5", false},
      {"gpt-5", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acpModelIDsEquivalent(c.wanted, c.actual), c.want) << c.wanted << "|" << c.actual;
}

TEST(ACPResultReadersTest, ResumedSessionID) {
  const std::string provenance = R"({"_meta": {"hermes": {"sessionProvenance": {"acpSessionId": " s-2 "}}}})";
  EXPECT_EQ(extractACPProvenanceSessionID(provenance), "s-2");
  EXPECT_EQ(extractACPProvenanceSessionID(R"({"_meta": {"hermes": []}})"), "");
  struct Case {
    std::string requested, raw, id;
    bool same;
  };
  // An answer that names no session, even a null one, means the requested session was resumed.
  // Otherwise the named id, from "sessionId" or the provenance, becomes the effective one, and the
  // flag tells whether it equals the request: the same provenance gives false for "s-1" and true
  // for "s-2".
  const Case cases[] = {
      {"s-1", "{}", "s-1", true},
      {"s-1", "null", "s-1", true},
      {"s-1", R"({"sessionId": "s-1"})", "s-1", true},
      {"s-1", R"({"sessionId": "s-9"})", "s-9", false},
      {"s-1", provenance, "s-2", false},
      {"s-2", provenance, "s-2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveHermesResumedSessionID(c.requested, c.raw), std::make_pair(c.id, c.same)) << c.raw;
  }
}

}  // namespace
}  // namespace acp_updates_test
}  // namespace kelm::agent
