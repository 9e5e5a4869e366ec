#pragma once
// What a qwen run learns from its standard output, one line at a time:
// messages offered to the run's queue, the session id, the model last named,
// token usage, the terminal result or error, and the counters of the
// protocol summary. The lines are of the Claude-style stream-json family
// but are read with records of qwen's own (thinking text in "thinking",
// "error" events, id-less assistant messages carrying running usage).
//
// The state touches no process, so it can be driven from memory. Owned and
// used by the run worker alone (requires external synchronisation).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backend.h"
#include "agent/stream/claude_stream_json.h"
#include "agent/stream/stream_frame.h"
#include "base/chan.h"

namespace kelm::agent {

struct qwenUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadInputTokens = 0;
};

// One line of standard output. Views point into the decoded line.
struct qwenStreamEvent {
  std::string Type;
  std::string Subtype;
  std::string SessionID;
  std::string Model;
  std::string_view Message;  // raw
  std::string Result;
  bool IsError = false;
  std::optional<qwenUsage> Usage;
  std::string_view Error;  // raw
};

struct qwenContentBlock {
  std::string Type;
  std::string Thinking;
  std::string Text;
  std::string ID;
  std::string Name;
  std::string_view Input;  // raw
  std::string ToolUseID;
  std::string_view Content;  // raw
};

// The "message" of an "assistant" or "user" event.
struct qwenMessage {
  std::string ID;
  std::string Model;
  std::vector<qwenContentBlock> Content;
  std::optional<qwenUsage> Usage;
};

// Lenient record decoding (json_fields.h); false when the text is not a
// JSON object or a member has another type than its field.
bool decodeQwenStreamEvent(std::string_view line, qwenStreamEvent& out);
bool decodeQwenMessage(std::string_view raw, qwenMessage& out);

// Input is counted without the cache reads (never below zero); cache write
// and cost are zero.
TokenUsage qwenTokenUsage(const qwenUsage& u);
// One entry for model when usage is present, model is non-empty and one of
// the three raw counts is non-zero; nullopt otherwise.
std::optional<usageMap> qwenResultUsage(const std::string& model, const std::optional<qwenUsage>& usage);
// The text of a tool result: a JSON string unquoted, any other value as
// written (empty when absent).
std::string qwenToolResultOutput(std::string_view rawContent);
// The event's "result"; else the "message" of its "error" object; else the
// raw "error"; else "qwen returned an error event without details".
std::string qwenErrorText(const qwenStreamEvent& event);

class qwenStreamState {
 public:
  qwenStreamState(std::shared_ptr<Chan<Message>> messages, std::string model, bool resumed)
      : model(std::move(model)), messages_(std::move(messages)), resumed_(resumed) {}

  // One line: trimmed, skipped when empty, counted as invalid when it does
  // not decode, else counted, noted as the last event type and handled.
  void handleLine(std::string_view line);
  void handleQwenEvent(const qwenStreamEvent& event);

  // Adds an assistant message's usage to its model's running total: a
  // message with an id once (and only when a count is non-zero), one
  // without an id as a running snapshot whose growth is added.
  void accumulateAssistantUsage(const std::string& id, const std::string& model, const qwenUsage& usage);

  streamOutcome outcome;  // sessionID, lastAssistantText, resultText, sawResult, resultIsError
  std::string model;      // the one the stream named last
  std::string lastEventType;
  usageMap reported;      // what goes into the Result
  int64_t eventCount = 0;
  int64_t invalidEventCount = 0;
  int64_t assistantEventCount = 0;
  int64_t toolUseCount = 0;
  int64_t unreadableAssistantCount = 0;
  std::atomic<int64_t> dropped{0};

 private:
  // The turn and the model the message named.
  std::pair<assistantTurn, std::string> handleQwenAssistant(std::string_view raw);
  void handleQwenUser(std::string_view raw);

  std::shared_ptr<Chan<Message>> messages_;
  bool resumed_;
  bool usageFromResult_ = false;
  usageMap totals_;
  std::set<std::string> countedIDs_;
  usageMap snapshots_;
};

}  // namespace kelm::agent
