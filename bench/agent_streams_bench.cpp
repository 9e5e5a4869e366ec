// Every reader of an agent program's output over a generated 50 MB stream of
// its own kind, held in memory: answer text in small pieces, tool calls with
// their input, tool results from a few hundred bytes to 64 KiB, usage. Each
// line goes through the reader's own line handler with its run state, as the
// run worker feeds it, and the messages it queues are taken as they come. No
// process and no pipe: the figure is the reader's cost per byte, which must
// stay far above what an agent prints. The allocator is set up as in the
// daemon (platform::KeepFreedMemory).
//
// claude and codebuddy share one reader (claudeStreamState); the opencode
// family (opencode, deveco) shares another; every ACP agent goes through the
// ACP client's line handler and its session updates. copilot's events go
// through its line handler; openclaw's whole output through its
// interpretation, as the backend reads it once the program has ended. pi's
// and antigravity's event lines go through their line handlers with the run
// state their run workers keep.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/backends/claude/claude_stream.h"
#include "agent/backends/copilot.h"
#include "agent/backends/cursor/cursor_stream.h"
#include "agent/backends/antigravity.h"
#include "agent/backends/openclaw.h"
#include "agent/backends/pi/pi.h"
#include "agent/backends/pi/pi_session.h"
#include "agent/backends/opencode/opencode_stream.h"
#include "agent/backends/qwen/qwen_stream.h"
#include "agent/codex/codex_client.h"
#include "agent/hermes/hermes_client.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "tool_text.h"

namespace {

using namespace kelm;
using namespace kelm::agent;
using json = nlohmann::ordered_json;

// 50u << 20 is 52,428,800 bytes. It is a lower bound: generate tests the size only between turns,
// so a stream ends up to one turn, plus the closing record, above it.
constexpr size_t kStreamBytes = 50u << 20;

// A piece of answer text as agents stream it: a few words.
std::string delta(int i) {
  // One entry ends in a raw newline. That is harmless for the line-based stream because json's
  // dump writes it as the two characters \n inside the string.
  static const char* words[] = {"Looking ", "at the ", "handler: ", "the decoder ", "returns ", "early, ",
                                "so the ", "error is ", "lost. ", "Fixing ", "it now.\n", "`json` "};
  // 7 and 12 share no factor, so the second word also passes through all twelve entries, and the
  // pairs repeat every 12 steps. For i = 0 the picks are 0 and 3, "Looking the decoder "; for i =
  // 1 they are 1 and 10, "at the it now." and a newline. The two picks never coincide, and i must
  // not be negative.
  return std::string(words[i % 12]) + words[(i * 7 + 3) % 12];
}

// Sizes of tool results, cycled.
size_t resultSize(int turn) {
  // One round of eight turns asks for 125,786 bytes of tool output, so results far outweigh the
  // text. A 50 MB stream therefore has at most about 3,300 turns if ToolText returns the size
  // asked for.
  static const size_t sizes[] = {300, 2000, 12000, 800, 40000, 5000, 65536, 150};
  // The size depends on the turn alone, so each kind of stream gets the same sequence of results
  // and the figures of different readers can be compared.
  return sizes[turn % 8];
}

// The shape every stream follows, in the words of one kind: per turn some
// text, one tool call and its result; usage after each turn. Programs that
// stream their answer print 24 pieces of a few words per turn; those that
// print whole messages print four, each a sentence or two.
struct streamShape {
  // Both settings give 24 pieces per turn, 24 x 1 or 4 x 6. The amount of answer text stays equal
  // and only the number of records it is spread over differs.
  explicit streamShape(bool deltas) : textsPerTurn(deltas ? 24 : 4), piecesPerText(deltas ? 1 : 6) {}
  virtual ~streamShape() = default;
  const int textsPerTurn;
  const int piecesPerText;
  // Piece numbers run on from one text to the next without a gap. With six pieces per text, turn 5
  // and i = 2 joins pieces 17 to 22, and i = 3 goes on at 23. The turn shifts the start by one, so
  // neighbouring turns differ.
  std::string textOf(int turn, int i) const {
    std::string t;
    for (int k = 0; k < piecesPerText; ++k) t += delta(turn + i * piecesPerText + k);
    return t;
  }
  // Hook for records that come once before the first turn; kinds without an opening record keep
  // the empty default.
  virtual void start(std::string& out) { (void)out; }
  // Called textsPerTurn times per turn with i counting from 0. Several shapes use i == 0 to emit
  // their start-of-turn record, since there is no separate hook for it.
  virtual void text(std::string& out, int turn, int i) = 0;
  // Comes after the turn's texts and directly before toolResult with the same id, so a shape may
  // keep state between the two calls, as antigravityShape does with its step number.
  virtual void toolCall(std::string& out, int turn, const std::string& id) = 0;
  virtual void toolResult(std::string& out, int turn, const std::string& id, const std::string& output) = 0;
  virtual void usage(std::string& out, int turn) { (void)out, (void)turn; }
  virtual void end(std::string& out) { (void)out; }
};

// Builds the whole stream as one string and then cuts it into lines, so for a moment both copies
// are in memory. The shape is taken by non-const reference because its methods may advance state
// of their own.
std::vector<std::string> generate(streamShape& shape) {
  std::string out;
  // The extra 1 MiB takes the overshoot of the last turn and the closing record, so the large
  // buffer need not be reallocated and copied near the end.
  out.reserve(kStreamBytes + (1 << 20));
  shape.start(out);
  // The size is tested before a turn, never inside it, so every tool call in the stream has its
  // result and its usage record.
  for (int turn = 0; out.size() < kStreamBytes; ++turn) {
    for (int i = 0; i < shape.textsPerTurn; ++i) shape.text(out, turn, i);
    // Zero padding keeps the ids equally long, as in call_00007 for turn 7, and the turn number
    // makes them unique within a stream.
    std::string id = fmt::format("call_{:05d}", turn);
    shape.toolCall(out, turn, id);
    shape.toolResult(out, turn, id, bench::ToolText(resultSize(turn), turn));
    shape.usage(out, turn);
  }
  // Runs after the size limit is reached, so the closing record is present whatever the length.
  // The benchmarks that ask for a seen result at the end depend on it.
  shape.end(out);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < out.size();) {
    // Relies on every record ending in a newline, which add guarantees. Without a final one, find
    // would return npos, nl + 1 would wrap to 0 and the loop would start over.
    size_t nl = out.find('\n', pos);
    lines.emplace_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Every record must go through here: dump without an indent puts the value on one line and escapes
// newlines inside strings, so the one appended is the only raw newline. The ordered json type
// keeps the keys as written, so their order in the braces is the order the reader meets.
void add(std::string& out, const json& v) { out += v.dump() + "\n"; }

// ---- claude stream-json (claude, codebuddy) and qwen, which prints the
// same records ----
struct claudeShape : streamShape {
  // Whole messages: four texts of six pieces per turn. The stream is used twice, by the claude and
  // the qwen reader, so a change here moves both figures.
  claudeShape() : streamShape(false) {}
  void start(std::string& out) override {
    add(out, {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-1"}, {"model", "opus"},
              {"tools", json::array({"Bash", "Read", "Edit", "Grep"})}});
  }
  // The same usage goes into all five assistant records of a turn, under five different message
  // ids: msg_00003_0 to msg_00003_3 for the texts of turn 3 and msg_00003_t for its tool call.
  json usageOf(int turn) {
    return {{"input_tokens", 1200 + turn}, {"output_tokens", 300}, {"cache_read_input_tokens", 50000},
            {"cache_creation_input_tokens", 800}};
  }
  void text(std::string& out, int turn, int i) override {
    add(out, {{"type", "assistant"},
              {"session_id", "sess-1"},
              {"message",
               {{"id", fmt::format("msg_{:05d}_{}", turn, i)}, {"role", "assistant"}, {"model", "opus"},
                {"usage", usageOf(turn)},
                {"content", json::array({{{"type", "text"}, {"text", textOf(turn, i)}}})}}}});
  }
  void toolCall(std::string& out, int turn, const std::string& id) override {
    add(out, {{"type", "assistant"},
              {"session_id", "sess-1"},
              {"message",
               {{"id", fmt::format("msg_{:05d}_t", turn)}, {"role", "assistant"}, {"model", "opus"},
                {"usage", usageOf(turn)},
                {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Bash"},
                                          {"input", {{"command", "grep -rn Handle src/"}, {"timeout", 120000}}}}})}}}});
  }
  void toolResult(std::string& out, int turn, const std::string& id, const std::string& output) override {
    // Every third turn wraps the output in an array of text blocks, the others pass a bare string,
    // so both forms of content are read. As 3 and 8 share no factor, each result size turns up in
    // both forms within 24 turns.
    json content = turn % 3 == 0 ? json(json::array({{{"type", "text"}, {"text", output}}})) : json(output);
    add(out, {{"type", "user"},
              {"session_id", "sess-1"},
              {"message", {{"role", "user"},
                           {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id},
                                                     {"content", content}}})}}}});
  }
  // Without this record the claude and qwen benchmarks could end with sawResult unset, which they
  // report as zero messages and so as an error.
  void end(std::string& out) override {
    add(out, {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Done."},
              {"session_id", "sess-1"}, {"duration_ms", 123456.7}, {"num_turns", 48},
              {"usage", {{"input_tokens", 60000}, {"output_tokens", 15000}}}});
  }
};

// ---- cursor ----
struct cursorShape : streamShape {
  cursorShape() : streamShape(false) {}
  void start(std::string& out) override {
    add(out, {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-1"}, {"model", "gpt-5"}});
  }
  void text(std::string& out, int turn, int i) override {
    add(out, {{"type", "assistant"},
              {"session_id", "sess-1"},
              {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", textOf(turn, i)}}})}}}});
  }
  // The started and completed records are tied by call_id, and the completed one repeats the
  // arguments next to the result.
  void toolCall(std::string& out, int, const std::string& id) override {
    add(out, {{"type", "tool_call"},
              {"subtype", "started"},
              {"call_id", id},
              {"session_id", "sess-1"},
              {"tool_call", {{"readToolCall", {{"args", {{"path", "src/agent/backends/cursor/cursor.cpp"}, {"limit", 200}}}}}}}});
  }
  void toolResult(std::string& out, int, const std::string& id, const std::string& output) override {
    add(out, {{"type", "tool_call"},
              {"subtype", "completed"},
              {"call_id", id},
              {"session_id", "sess-1"},
              {"tool_call",
               {{"readToolCall",
                 {{"args", {{"path", "src/agent/backends/cursor/cursor.cpp"}, {"limit", 200}}},
                  {"result", {{"success", {{"content", output}, {"totalLines", 200}}}}}}}}}});
  }
  // BM_CursorReader counts its messages only if sawResult is set once the last line is handled, so
  // the stream has to close with a result.
  void end(std::string& out) override {
    add(out, {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Done."},
              {"session_id", "sess-1"}, {"usage", {{"inputTokens", 60000}, {"outputTokens", 15000}}}});
  }
};

// ---- opencode family ----
struct opencodeShape : streamShape {
  opencodeShape() : streamShape(false) {}
  // Common envelope of the kind: all events carry the same session and timestamp, and only type
  // and part change.
  json event(const std::string& type, const json& part) {
    return {{"type", type}, {"timestamp", 1767225600000}, {"sessionID", "ses_1"}, {"part", part}};
  }
  void text(std::string& out, int turn, int i) override {
    // The step opens with the first text of the turn and is closed by step_finish in usage, so
    // each turn makes exactly one step.
    if (i == 0) add(out, event("step_start", {{"id", "prt_s"}, {"type", "step-start"}}));
    add(out, event("text", {{"id", fmt::format("prt_{}_{}", turn, i)}, {"type", "text"}, {"text", textOf(turn, i)}}));
  }
  void toolCall(std::string&, int, const std::string&) override {}  // one event when the call ends
  // Carries input and output together, because toolCall writes nothing for this kind; a turn is
  // thus one step_start, four texts, one tool_use and one step_finish.
  void toolResult(std::string& out, int, const std::string& id, const std::string& output) override {
    add(out, event("tool_use", {{"id", "prt_t"},
                                {"type", "tool"},
                                {"tool", "bash"},
                                {"callID", id},
                                {"state",
                                 {{"status", "completed"},
                                  {"input", {{"command", "grep -rn Handle src/"}, {"description", "find it"}}},
                                  {"output", output},
                                  {"metadata", {{"exit", 0}}}}}}));
  }
  // Odd turns finish with "stop" and even ones with "tool-calls", so the reader sees both reasons
  // throughout the stream.
  void usage(std::string& out, int turn) override {
    add(out, event("step_finish", {{"id", "prt_f"},
                                   {"type", "step-finish"},
                                   {"reason", turn % 2 ? "stop" : "tool-calls"},
                                   {"cost", 0.0123},
                                   {"tokens", {{"input", 1200}, {"output", 300}, {"reasoning", 0},
                                               {"cache", {{"read", 50000}, {"write", 800}}}}}}));
  }
};

// ---- ACP session updates ----
struct acpShape : streamShape {
  acpShape() : streamShape(true) {}
  // Wraps an update as a JSON-RPC notification: it has a method but no id, so no reply is due.
  void update(std::string& out, const json& u) {
    add(out, {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s1"}, {"update", u}}}});
  }
  void text(std::string& out, int turn, int i) override {
    // Pieces 0, 6, 12 and 18 are thoughts and the other 20 are answer text, so the reader has to
    // switch between the two kinds throughout each turn.
    update(out, {{"sessionUpdate", i % 6 == 0 ? "agent_thought_chunk" : "agent_message_chunk"},
                 {"content", {{"type", "text"}, {"text", textOf(turn, i)}}}});
  }
  void toolCall(std::string& out, int, const std::string& id) override {
    update(out, {{"sessionUpdate", "tool_call"},
                 {"toolCallId", id},
                 {"title", "Read: src/agent/backends/kimi.cpp"},
                 {"kind", "read"},
                 {"status", "pending"},
                 {"rawInput", {{"path", "src/agent/backends/kimi.cpp"}, {"limit", 200}}}});
  }
  void toolResult(std::string& out, int turn, const std::string& id, const std::string& output) override {
    json u = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "completed"}};
    // Odd turns send the output as a raw string, even turns as content blocks. The parity also
    // splits the sizes: 300, 12000, 40000 and 65536 go through the block form, 2000, 800, 5000 and
    // 150 through rawOutput.
    if (turn % 2) {
      u["rawOutput"] = output;
    } else {
      u["content"] = json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", output}}}}});
    }
    update(out, u);
  }
  void usage(std::string& out, int turn) override {
    update(out, {{"sessionUpdate", "usage_update"}, {"usage", {{"inputTokens", 1000 + turn}, {"outputTokens", 10 + turn}}}});
  }
};

// ---- codex app-server ----
struct codexShape : streamShape {
  codexShape() : streamShape(true) {}
  // params is taken by value because the thread and turn ids are added to it here; it must be a
  // json object for that. Callers leave the two ids out.
  void note(std::string& out, const std::string& method, json params) {
    params["threadId"] = "thr_1";
    params["turnId"] = "turn_1";
    add(out, {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  }
  void start(std::string& out) override { note(out, "turn/started", {{"turn", {{"id", "turn_1"}}}}); }
  void text(std::string& out, int turn, int i) override {
    // All 24 deltas of a turn name the same item, msg_<turn>, which usage later completes.
    note(out, "item/agentMessage/delta", {{"itemId", fmt::format("msg_{}", turn)}, {"delta", textOf(turn, i)}});
  }
  void toolCall(std::string& out, int, const std::string& id) override {
    note(out, "item/started", {{"item", {{"type", "commandExecution"}, {"id", id}, {"command", "grep -rn Handle src/"},
                                         {"cwd", "/work"}, {"status", "inProgress"}}}});
  }
  void toolResult(std::string& out, int, const std::string& id, const std::string& output) override {
    note(out, "item/completed", {{"item", {{"type", "commandExecution"}, {"id", id}, {"command", "grep -rn Handle src/"},
                                           {"cwd", "/work"}, {"status", "completed"}, {"exitCode", 0},
                                           {"aggregatedOutput", output}}}});
  }
  // Also closes the turn's message item. The command item therefore starts and completes while the
  // message item is still open, and the empty text means the answer is carried by the deltas
  // alone.
  void usage(std::string& out, int turn) override {
    note(out, "item/completed", {{"item", {{"type", "agentMessage"}, {"id", fmt::format("msg_{}", turn)}, {"text", ""}}}});
    note(out, "thread/tokenUsage/updated",
         {{"tokenUsage", {{"total", {{"inputTokens", 1200 + turn}, {"cachedInputTokens", 50000}, {"outputTokens", 300}}},
                          {"last", {{"inputTokens", 1200}, {"cachedInputTokens", 500}, {"outputTokens", 30}}}}}});
  }
};

// ---- copilot (--output-format json) ----
struct copilotShape : streamShape {
  copilotShape() : streamShape(true) {}
  // Envelope for everything but the final result record, which has no data member and is written
  // with add directly.
  void event(std::string& out, const std::string& type, const json& data) {
    add(out, {{"type", type}, {"data", data}, {"id", "evt-1"}, {"timestamp", "2026-01-01T00:00:00.000Z"},
              {"parentId", "evt-0"}, {"ephemeral", true}});
  }
  void start(std::string& out) override {
    event(out, "session.start", {{"sessionId", "sess-1"}, {"selectedModel", "gpt-5"}});
  }
  void text(std::string& out, int turn, int i) override {
    if (i == 0) event(out, "assistant.turn_start", {{"turnId", fmt::format("{}", turn)}});
    event(out, "assistant.message_delta", {{"messageId", fmt::format("msg_{}", turn)}, {"deltaContent", textOf(turn, i)}});
  }
  // The call is not an event of its own but a request inside the complete message. Its content
  // repeats only the first delta of the turn, textOf(turn, 0), under the same message id as the
  // deltas.
  void toolCall(std::string& out, int turn, const std::string& id) override {
    event(out, "assistant.message",
          {{"messageId", fmt::format("msg_{}", turn)}, {"content", textOf(turn, 0)}, {"model", "gpt-5"},
           {"outputTokens", 300},
           {"toolRequests", json::array({{{"toolCallId", id}, {"name", "bash"}, {"type", "function"},
                                          {"arguments", {{"command", "grep -rn Handle src/"}, {"timeout", 120}}}}})}});
  }
  // The output stands in the record twice, so a 65,536-byte result takes up over 128 KiB of the
  // stream. Fewer turns fit into 50 MB than for the other kinds, which matters when comparing
  // message counts.
  void toolResult(std::string& out, int, const std::string& id, const std::string& output) override {
    event(out, "tool.execution_complete", {{"toolCallId", id}, {"model", "gpt-5"}, {"success", true},
                                           {"result", {{"content", output}, {"detailedContent", output}}}});
  }
  void usage(std::string& out, int turn) override {
    event(out, "assistant.usage", {{"model", "gpt-5"}, {"inputTokens", 1200 + turn}, {"outputTokens", 300},
                                   {"cacheReadTokens", 50000}, {"cacheWriteTokens", 800}});
  }
  void end(std::string& out) override {
    add(out, {{"type", "result"}, {"sessionId", "sess-1"}, {"exitCode", 0},
              {"usage", {{"premiumRequests", 1}, {"totalApiDurationMs", 1234}}}});
  }
};

// ---- openclaw (--json events) ----
struct openclawShape : streamShape {
  // Eight records per turn: step_start, four texts, tool_use, tool_result and step_finish. The
  // queue size in BM_OpenclawReader has to cover them for the whole stream.
  openclawShape() : streamShape(false) {}
  void text(std::string& out, int turn, int i) override {
    if (i == 0) add(out, {{"type", "step_start"}, {"sessionId", "sess-1"}});
    add(out, {{"type", "text"}, {"sessionId", "sess-1"}, {"text", textOf(turn, i)}});
  }
  void toolCall(std::string& out, int, const std::string& id) override {
    add(out, {{"type", "tool_use"}, {"sessionId", "sess-1"}, {"tool", "exec"}, {"callId", id},
              {"input", {{"command", "grep -rn Handle src/"}, {"timeout", 120}}}});
  }
  void toolResult(std::string& out, int, const std::string& id, const std::string& output) override {
    add(out, {{"type", "tool_result"}, {"sessionId", "sess-1"}, {"tool", "exec"}, {"callId", id}, {"text", output}});
  }
  void usage(std::string& out, int turn) override {
    add(out, {{"type", "step_finish"}, {"sessionId", "sess-1"},
              {"usage", {{"input", 1200 + turn}, {"output", 300}, {"cacheRead", 50000}, {"cacheWrite", 800}}}});
  }
};

// ---- pi (--mode json) ----
struct piShape : streamShape {
  // Small deltas, 24 per turn, framed by turn_start before the first and turn_end from usage.
  piShape() : streamShape(true) {}
  void start(std::string& out) override { add(out, {{"type", "agent_start"}}); }
  void text(std::string& out, int turn, int i) override {
    if (i == 0) add(out, {{"type", "turn_start"}});
    add(out, {{"type", "message_update"},
              {"assistantMessageEvent",
               {{"type", i % 6 == 0 ? "thinking_delta" : "text_delta"}, {"contentIndex", 0}, {"delta", textOf(turn, i)}}}});
  }
  void toolCall(std::string& out, int, const std::string& id) override {
    add(out, {{"type", "tool_execution_start"}, {"toolCallId", id}, {"toolName", "bash"},
              {"args", {{"command", "grep -rn Handle src/"}, {"timeout", 120}}}});
  }
  void toolResult(std::string& out, int turn, const std::string& id, const std::string& output) override {
    // The structured form of a result, used on even turns; odd turns send the bare string. As with
    // the ACP stream, the three largest sizes fall on even turns and so take the structured form.
    json result = {{"content", json::array({{{"type", "text"}, {"text", output}}})}, {"details", {{"exitCode", 0}}}};
    add(out, {{"type", "tool_execution_end"}, {"toolCallId", id}, {"toolName", "bash"},
              {"result", turn % 2 ? json(output) : result}, {"isError", false}});
  }
  // totalTokens is the sum of the four other counts: 1200 + turn, 300, 50000 and 800 make 52300 +
  // turn. Keep them in step when changing one.
  void usage(std::string& out, int turn) override {
    add(out, {{"type", "turn_end"},
              {"message",
               {{"role", "assistant"}, {"model", "claude-sonnet-4"}, {"stopReason", "toolUse"},
                {"usage", {{"input", 1200 + turn}, {"output", 300}, {"cacheRead", 50000}, {"cacheWrite", 800},
                           {"totalTokens", 52300 + turn}}}}}});
  }
  void end(std::string& out) override { add(out, {{"type", "agent_end"}}); }
};

// ---- antigravity (agy --output-format stream-json) ----
struct antigravityShape : streamShape {
  antigravityShape() : streamShape(true) {}
  // Running step number, raised three times per turn: first text, tool call, usage. Turn 0 has
  // steps 1, 2 and 3, turn 1 has 4, 5 and 6. It belongs to the shape object, so each generated
  // stream needs a fresh one.
  int step = 0;
  void event(std::string& out, const json& update) {
    // Works on a copy because the conversation id is added to every update and the argument is
    // const.
    json u = update;
    u["conversation_id"] = "0f0e0d0c-0b0a-0908-0706-050403020100";
    add(out, {{"event", "step_update"}, {"step_update", u}});
  }
  void start(std::string& out) override {
    add(out, {{"event", "init"}, {"conversation_id", "0f0e0d0c-0b0a-0908-0706-050403020100"},
              {"init", {{"model", "gemini-3-pro"}}}});
  }
  void text(std::string& out, int turn, int i) override {
    if (i == 0) ++step;
    event(out, {{"step_index", step}, {"step_type", "agent_response"}, {"state", "active"},
                {"text_delta", textOf(turn, i)}});
  }
  // The call id is ignored, as a call and its result are paired by step_index in this kind.
  void toolCall(std::string& out, int, const std::string&) override {
    ++step;
    event(out, {{"step_index", step}, {"step_type", "tool"}, {"state", "active"}, {"tool_name", "run_command"},
                {"tool_info", {{"name", "run_command"}, {"parameters", {{"CommandLine", "grep -rn Handle src/"},
                                                                         {"Cwd", "/work"}}}}}});
  }
  void toolResult(std::string& out, int, const std::string&, const std::string& output) override {
    // Keeps the step of the preceding toolCall; raising the number here would make the result look
    // like a separate step.
    event(out, {{"step_index", step}, {"step_type", "tool"}, {"state", "done"}, {"tool_name", "run_command"},
                {"tool_info", {{"name", "run_command"},
                               {"parameters", {{"CommandLine", "grep -rn Handle src/"}, {"Cwd", "/work"}}},
                               {"output", output}}}});
  }
  void usage(std::string& out, int turn) override {
    // Usage comes in a step of its own after the tool, with state "done" and no text.
    ++step;
    event(out, {{"step_index", step}, {"step_type", "agent_response"}, {"state", "done"},
                {"usage", {{"input_tokens", 1200 + turn}, {"output_tokens", 300}, {"cache_read_tokens", 50000},
                           {"cache_write_tokens", 800}}}});
  }
  void end(std::string& out) override {
    add(out, {{"event", "result"},
              {"result", {{"status", "SUCCESS"}, {"response", "Done."},
                          {"conversation_id", "0f0e0d0c-0b0a-0908-0706-050403020100"},
                          {"usage", {{"input_tokens", 60000}, {"output_tokens", 15000}}}}}});
  }
};

// One stream per shape, kept until the process ends: benchmarks naming the same shape share it,
// and the nine shapes together hold more than 450 MB once all benchmarks have run.
template <class Shape>
const std::vector<std::string>& streamOf() {
  // Built on the first call only. The library may call a benchmark function several times while it
  // settles the iteration count, and those calls find the stream ready.
  static const std::vector<std::string> lines = [] {
    Shape s;
    return generate(s);
  }();
  return lines;
}

// Adds one per line for the newline that generate cut off, so the sum equals the length of the
// stream as an agent would print it.
int64_t bytesOf(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const auto& l : lines) n += static_cast<int64_t>(l.size()) + 1;
  return n;
}

// Runs one reader over the stream of Shape per iteration; feed takes the
// lines and returns how many messages came out.
template <class Shape, class Feed>
void runReader(benchmark::State& st, Feed&& feed) {
  // The allocator set up as the daemon, where the readers run, sets it up
  // (for the rest of this process).
  static const bool daemonAllocator = (platform::KeepFreedMemory(platform::kKeptFreedMemory), true);
  (void)daemonAllocator;
  // Fetched before the timed loop, so generating the stream does not count towards the first
  // benchmark that uses it.
  const auto& lines = streamOf<Shape>();
  // Holds the count of the last iteration, not a sum. Each iteration reads the same lines with
  // fresh state, so one count stands for the run.
  int64_t messages = 0;
  for (auto _ : st) messages = feed(lines);
  // A feed also returns 0 when its check at the end of the stream fails, so a reader that ignores
  // its input shows up as an error and not as a very fast result.
  if (messages == 0) st.SkipWithError("the reader produced no message");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * bytesOf(lines));
  st.counters["messages"] = static_cast<double>(messages);
}

// Takes what is queued without waiting and stops at the first empty try_recv. That suffices
// because the feeds here call it on the thread that fills the queue.
int64_t drain(Chan<Message>& q) {
  int64_t n = 0;
  while (q.try_recv()) ++n;
  return n;
}

void BM_ClaudeReader(benchmark::State& st) {
  runReader<claudeShape>(st, [](const std::vector<std::string>& lines) {
    auto q = std::make_shared<Chan<Message>>(kMessageQueueCapacity);
    // State and queue are new in every iteration, since the reader gathers results over a whole
    // run; their construction is timed too but is tiny next to 50 MB of input.
    claudeStreamState state(q, "opus", nullptr);
    int64_t n = 0;
    for (const auto& l : lines) {
      state.handleLine(l);
      // Draining after each line means the bounded queue has to hold only the messages of one
      // line.
      n += drain(*q);
    }
    return state.outcome.sawResult ? n : 0;
  });
}

void BM_QwenReader(benchmark::State& st) {
  runReader<claudeShape>(st, [](const std::vector<std::string>& lines) {
    auto q = std::make_shared<Chan<Message>>(kMessageQueueCapacity);
    // Fed with the claude stream, so the model in the records, "opus", differs from the one given
    // here.
    qwenStreamState state(q, "qwen3-coder", false);
    int64_t n = 0;
    for (const auto& l : lines) {
      state.handleLine(l);
      n += drain(*q);
    }
    return state.outcome.sawResult ? n : 0;
  });
}

void BM_CursorReader(benchmark::State& st) {
  // Only there because cursorBackgroundTools wants a command; nothing here starts it. It is
  // created once, outside the timed loop, and outlives the tools object of each iteration.
  auto cmd = platform::Cmd::Command("/bin/true");
  runReader<cursorShape>(st, [&](const std::vector<std::string>& lines) {
    auto q = std::make_shared<Chan<Message>>(kMessageQueueCapacity);
    // Declared before the stream state, which is handed a reference to it, so the state is
    // destroyed first.
    cursorBackgroundTools tools(Background(), *cmd, q, Logger(std::make_shared<CaptureHandler>(LogLevel::kError)));
    cursorStreamState state(q, tools, "gpt-5", [] {});
    int64_t n = 0;
    for (const auto& l : lines) {
      state.handleLine(l);
      n += drain(*q);
    }
    // Closed after the last line has been handled, so no line reaches the tools object once it is
    // closed.
    tools.Close();
    return state.sawResult ? n : 0;
  });
}

void BM_OpenCodeReader(benchmark::State& st) {
  runReader<opencodeShape>(st, [](const std::vector<std::string>& lines) {
    auto q = std::make_shared<Chan<Message>>(kMessageQueueCapacity);
    opencodeStreamState state(q, nullptr, false, Logger(std::make_shared<CaptureHandler>(LogLevel::kError)));
    int64_t n = 0;
    for (const auto& l : lines) {
      state.handleLine(l);
      n += drain(*q);
    }
    // No check of the final state here, so only a run without a single message is reported as an
    // error.
    return n;
  });
}

void BM_ACPReader(benchmark::State& st) {
  runReader<acpShape>(st, [](const std::vector<std::string>& lines) {
    hermesClient client;
    int64_t n = 0;
    // Messages are counted in the callback and no queue is involved, so this figure leaves out the
    // queue cost that the claude, qwen, cursor and opencode ones include. It must be set before
    // the first line is handled.
    client.updates.onMessage = [&](const Message&) { ++n; };
    for (const auto& l : lines) client.handleLine(l);
    // Usage must have arrived as well, which shows that the usage updates were read and not just
    // the text.
    return client.updates.accumulatedUsage().InputTokens > 0 ? n : 0;
  });
}

void BM_CodexReader(benchmark::State& st) {
  runReader<codexShape>(st, [](const std::vector<std::string>& lines) {
    codexClient client;
    client.cfg.Logger = Logger(std::make_shared<CaptureHandler>(LogLevel::kError));
    int64_t n = 0;
    client.onMessage = [&](const Message&) { ++n; };
    // Text deltas can arrive through this callback and other messages through onMessage; both
    // raise the same counter, so n is their sum.
    client.onAgentMessageChunk = [&](const std::string&) {
      ++n;
      return true;
    };
    for (const auto& l : lines) client.handleLine(l);
    return n;
  });
}

void BM_CopilotReader(benchmark::State& st) {
  runReader<copilotShape>(st, [](const std::vector<std::string>& lines) {
    copilotEventState state = newCopilotEventState(ExecOptions{});
    int64_t n = 0;
    // The handler returns the messages of a line directly, so the size of what it returns is what
    // gets counted.
    for (const auto& l : lines) n += static_cast<int64_t>(handleCopilotLine(state, l).size());
    return state.sessionID.empty() ? 0 : n;
  });
}

// openclaw's output is read whole once the program ends, then interpreted
// line by line (readOpenclawStdout, interpretOpenclawOutput).
void BM_OpenclawReader(benchmark::State& st) {
  const auto& lines = streamOf<openclawShape>();
  openclawStdout collected;
  // Puts back the newlines that generate removed, outside the timed loop, so the text interpreted
  // is as long as the byte count runReader reports. It is a second 50 MB copy, rebuilt on each
  // call of the function.
  for (const auto& l : lines) collected.bytes += l + "\n";
  runReader<openclawShape>(st, [&](const std::vector<std::string>&) {
    // Nothing is taken from the queue until the interpretation has returned, on the same thread.
    // About 3,300 turns of eight records make some 27,000 messages even at one per record, which
    // fits into 65,536; a longer stream or smaller tool results would need a new look at this
    // number.
    Chan<Message> q(1 << 16);  // room for every message of the stream
    openclawOutcome o =
        interpretOpenclawOutput(collected, q, Logger(std::make_shared<CaptureHandler>(LogLevel::kError)), nullptr);
    const int64_t n = drain(q);
    return o.usage.InputTokens > 0 && !o.output.empty() ? n : 0;
  });
}

void BM_PiReader(benchmark::State& st) {
  runReader<piShape>(st, [](const std::vector<std::string>& lines) {
    piEventState state;
    state.taskModel = "claude-sonnet-4";
    // Built with a zero duration and an empty callback, so the guard takes part in the line
    // handling but has nothing to act on here.
    piTurnErrorGuard guard(RealClock(), Duration{0}, [] {});
    int64_t n = 0;
    // Made once per iteration, ahead of the loop, so wrapping the lambda is not part of the cost
    // of each line.
    const std::function<void(Message)> send = [&](Message) { ++n; };
    for (const auto& l : lines) handlePiLine(state, guard, l, send);
    // Sends text still held in the state after the last line; it has to run before n is returned
    // or that text would be missing from the count.
    flushPiText(state, send);
    guard.finish();
    // The condition covers both tests: either an empty usage or an empty output gives 0.
    return state.usage.empty() || state.output.empty() ? 0 : n;
  });
}

void BM_AntigravityReader(benchmark::State& st) {
  runReader<antigravityShape>(st, [](const std::vector<std::string>& lines) {
    antigravityEventState state;
    int64_t n = 0;
    // The handler is given two ways to hand on a message, and both raise the same counter, so the
    // figure does not depend on which one it picks.
    const std::function<void(Message)> offer = [&](Message) { ++n; };
    const std::function<bool(Message)> deliver = [&](Message) {
      ++n;
      return true;
    };
    for (const auto& l : lines) handleAntigravityLine(state, l, offer, deliver);
    // Needs usage from the steps and the response from the closing record, so both the middle and
    // the end of the stream must have been understood.
    return state.stepUsage.empty() || state.resultResponse.empty() ? 0 : n;
  });
}

// No arguments are registered: the stream size is fixed, and the library picks the iteration
// count. The first benchmark run for a shape also pays, untimed, for building its stream.
BENCHMARK(BM_ClaudeReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QwenReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCodeReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ACPReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopilotReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenclawReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PiReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AntigravityReader)->Unit(benchmark::kMillisecond);

}  // namespace
