#pragma once
// What a cursor run learns from cursor-agent's standard output, one line at a
// time: cursor-agent's own stream-json event lines (optionally prefixed by
// "stdout:" or "stderr:" when a wrapper relays them), turned into messages,
// the run's output text, session id, last error, two usage maps (per step
// and from the result) and the counters of the protocol summary. Tool
// messages go through the run's cursorBackgroundTools so that tool calls in
// flight are counted; a shell call that leaves its command running is handed
// to it instead of reporting its result.
//
// The decoding functions are pure and safe for concurrent use. A
// cursorStreamState is owned and used by the run worker alone (requires
// external synchronisation).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/backend.h"
#include "agent/backends/cursor/cursor_background_tools.h"
#include "agent/backends/cursor/cursor_tool_call.h"
#include "agent/stream/claude_stream_json.h"  // usageMap
#include "base/chan.h"

namespace kelm::agent {

// Token counts as cursor-agent spells them in a "usage" object: each member
// is the first non-zero of its several spellings (see decodeCursorUsage).
struct cursorUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheWriteInputTokens = 0;
};

// Reads a raw "usage" value: JSON null leaves out unchanged; an object sets
// out, taking for each member the first non-zero of its keys in this order:
// input "input_tokens", "inputTokens"; output "output_tokens",
// "outputTokens"; cache read "cached_input_tokens", "cachedInputTokens",
// "cacheReadTokens", "cache_read_input_tokens", "cacheReadInputTokens";
// cache write "cacheWriteTokens", "cache_creation_input_tokens",
// "cacheCreationInputTokens". False (out unchanged) for another JSON type or
// a key whose value is not an integer.
bool decodeCursorUsage(std::string_view raw, std::optional<cursorUsage>& out);

// One event line. Views point into the decoded line, which must outlive the
// event; a missing member reads as empty, zero or false.
struct cursorStreamEvent {
  std::string Type;
  std::string Subtype;
  std::string SessionID;
  std::string Model;
  std::string_view Message;  // raw: the assistant message
  std::string Text;          // a thinking delta
  std::string_view ToolCall;  // raw: the tool-call payload
  std::string CallID;
  std::string ToolName;
  std::string ToolID;
  std::string_view Parameters;  // raw
  std::string Output;
  std::string ResultText;  // "result"
  bool IsError = false;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  std::optional<cursorUsage> Usage;
  std::string ErrorMsg;  // "error"
  std::string Detail;
  std::string_view Part;  // raw

  // "session_id" trimmed of white space.
  std::string readSessionID() const;
  // A result event carries usage: "usage" is present or one of the four
  // top-level counts is non-zero.
  bool hasResultUsage() const;
};

// Lenient record decoding (json_fields.h). False when the line is not a JSON
// object, a member has another type than its field, or "usage" does not
// decode.
bool decodeCursorStreamEvent(std::string_view line, cursorStreamEvent& out);

// The text to decode: the line trimmed, without a leading "stdout"/"stderr"
// word (any letter case) with an optional ":" or "=" and the blanks around
// it, trimmed again. Empty when the line is to be skipped.
std::string normalizeCursorStreamLine(std::string_view line);

// The name an event type is logged and tallied under: the type trimmed;
// "unknown" when empty; itself when at most 64 bytes of ASCII letters,
// digits, "_" and "-"; otherwise "invalid". Agents' text never reaches the
// logs unchecked this way.
std::string observedCursorEventType(std::string_view type);

// True for "user", "connection" and "retry" (after trimming): events that
// carry nothing for the transcript and are not worth a warning.
bool cursorNonTranscriptEventType(std::string_view type);

// The first non-empty of "error", "detail" and "result", as they stand.
std::string cursorErrorText(const cursorStreamEvent& event);

// The unhandled event types of a run. The map holds at most 16 names plus
// "(overflow)", whatever the agent sends.
struct cursorUnhandledTypeTally {
  static constexpr size_t kMaxNames = 16;
  int64_t count = 0;
  std::map<std::string, int64_t> names;

  void observe(std::string_view type);
  // "name=count" in byte order, joined with ","; empty when nothing.
  std::string summary() const;
};

// Joins the thinking deltas of a run into readable blocks.
struct cursorThinkingStream {
  bool open = false;  // a block is open
  bool sent = false;  // thinking text was sent in this run

  // The text to send for a delta, or nullopt for an empty one: "\n\n" in
  // front when a new block starts after earlier thinking.
  std::optional<std::string> delta(std::string_view text);
  // Closes the open block.
  void complete() { open = false; }
};

// A call id as cursor-agent sends it: trimmed, cut before its first line
// feed, trimmed again.
std::string cursorCallID(std::string_view text);
// The key of the call member of a decoded tool-call payload (key to raw
// value): among keys of at least 9 bytes ending in "ToolCall", the first in
// byte order; empty when there is none.
std::string cursorToolPayloadKey(const std::map<std::string, std::string_view>& payload);
// Whether a raw shell result says its command runs on in the background
// (top-level "isBackground" true); false when it does not decode that way.
bool cursorResultReportsBackground(std::string_view rawResult);
// The call a "tool_call" event describes. Undecodable parts are left empty;
// Background and PID are read only for the "shell" tool.
cursorToolCall parseCursorToolCall(const cursorStreamEvent& event);

// The model usage is counted under: the event's model trimmed, else the
// run's model, else "cursor".
std::string cursorUsageModel(std::string_view eventModel, std::string_view runModel);
// Adds a result event's usage to its model's entry: the four top-level
// counts when any is non-zero, else "usage" when present (creating an entry
// of zeros when it is all zero), else nothing.
void accumulateResultUsage(usageMap& usage, const cursorStreamEvent& event, std::string_view runModel);

// The "assistant" event: text blocks ("text", "output_text") are appended to
// output and sent; thinking blocks sent as they are; tool-use blocks sent.
// Every message goes through send. Returns the text bytes added.
int64_t handleCursorAssistant(const cursorStreamEvent& event, const std::function<void(Message)>& send,
                              std::string& output);

// The event state of one run.
class cursorStreamState {
 public:
  // messages takes direct messages; tools the tracked ones and background
  // shells; cancelRun ends the run context once the terminal result is read.
  cursorStreamState(std::shared_ptr<Chan<Message>> messages, cursorBackgroundTools& tools, std::string runModel,
                    std::function<void()> cancelRun)
      : runModel(std::move(runModel)), messages_(std::move(messages)), tools_(tools), cancelRun_(std::move(cancelRun)) {}

  // One line of standard output: skipped when blank, counted when it does
  // not decode, else counted and handled by its type. Lines after the
  // terminal result are ignored.
  void handleLine(std::string_view line);
  void handleEvent(const cursorStreamEvent& event);

  std::string runModel;  // the options' model, trimmed
  std::string output;
  std::string sessionID;  // the last non-empty one
  std::string lastError;
  std::string lastEventType = "none";
  int64_t eventCount = 0;
  int64_t invalidEventCount = 0;
  int64_t assistantEventCount = 0;
  int64_t toolUseCount = 0;
  int64_t unhandledSubtypeCount = 0;
  cursorUnhandledTypeTally unhandled;
  int64_t textBytes = 0;
  usageMap stepUsage;
  usageMap resultUsage;
  bool sawResult = false;
  bool resultIsError = false;
  bool resultHadUsage = false;
  std::string resultStatus;
  std::string resultError;
  int64_t resultBytes = 0;
  cursorThinkingStream thinking;
  std::atomic<int64_t> dropped{0};  // direct messages the full queue lost

 private:
  void direct(Message m);
  void terminalResult(const cursorStreamEvent& event);

  std::shared_ptr<Chan<Message>> messages_;
  cursorBackgroundTools& tools_;
  std::function<void()> cancelRun_;
};

}  // namespace kelm::agent
