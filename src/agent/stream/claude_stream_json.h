#pragma once
// The Claude-style stream-json format: the event records that `claude` (and,
// with records of the same shape, `codebuddy` and `qwen`) print one per line
// on standard output, the lines written to their standard input, and the
// usage arithmetic over them.
//
// Records are decoded with the lenient record reader (json_fields.h): every
// declared member is type-checked, so a member of the wrong type makes the
// record undecodable, while raw members ("message", "request", "response",
// a tool block's "input" and "content") keep the agent's exact text and are
// decoded only when a handler needs them. Views in a decoded record point
// into the decoded text. Pure functions; safe for concurrent use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/backend.h"
#include "base/error.h"

namespace kelm::agent {

struct claudeUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
};

struct claudeResultModelUsage {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t cacheReadInputTokens = 0;
  int64_t cacheCreationInputTokens = 0;
};

struct claudeLogEntry {
  std::string level;
  std::string message;
};

// One output event.
struct claudeSDKMessage {
  std::string type;
  std::string_view message;  // raw
  std::string subtype;
  std::string session_id;
  std::string model;
  std::string parent_tool_use_id;
  std::string result;
  bool is_error = false;
  std::string terminal_reason;
  double duration_ms = 0;
  int64_t num_turns = 0;
  std::optional<claudeUsage> usage;
  std::map<std::string, claudeResultModelUsage> modelUsage;
  std::optional<claudeLogEntry> log;
  std::string request_id;
  std::string_view request;   // raw
  std::string_view response;  // raw
};

struct claudeContentBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  std::string_view input;  // raw
  std::string tool_use_id;
  std::string_view content;  // raw
};

// The "message" member of "assistant" and "user" events.
struct claudeMessageContent {
  std::string id;
  std::string role;
  std::string model;
  std::vector<claudeContentBlock> content;
  std::optional<claudeUsage> usage;
};

// The "request" member of a control request.
struct claudeControlRequestPayload {
  std::string subtype;
  std::string tool_name;
  std::string_view input;  // raw
};

// Decodes one output line (already trimmed). False when the line is not
// one JSON value, is not an object (null decodes as an empty event) or a
// member has the wrong type.
bool decodeClaudeSDKMessage(std::string_view line, claudeSDKMessage& out);
// Decodes a raw member taken from a decoded event; false as above.
bool decodeClaudeMessageContent(std::string_view raw, claudeMessageContent& out);
bool decodeClaudeControlRequestPayload(std::string_view raw, claudeControlRequestPayload& out);
// Reads the records below out of a raw value; false on a wrong type.
bool decodeClaudeUsage(std::string_view raw, std::optional<claudeUsage>& out);
bool decodeClaudeModelUsageMap(std::string_view raw, std::map<std::string, claudeResultModelUsage>& out);

// A JSON object decoded from raw text; nullopt when the text is missing,
// not JSON or not an object. Bytes of invalid UTF-8 read as U+FFFD, as the
// line reader takes them, so a tool's input is not lost over them.
std::optional<nlohmann::json> decodeJSONObject(std::string_view raw);

// Whether a tool result's raw "content" reports a task launched in the
// background: an object whose "status" is "async_launched", or whose
// "content" list holds such an object, or a list holding one.
bool claudeToolResultHasAsyncLaunch(std::string_view rawContent);
bool claudeMapHasAsyncLaunchStatus(std::string_view rawObject);
bool claudeArrayHasAsyncLaunchStatus(std::string_view rawList);

// The run's failure text for a turn that ended because the context window
// is exhausted ("prompt_too_long"); empty for every other reason.
std::string claudeTerminalReasonFailure(std::string_view terminalReason, std::string_view resultText);

using usageMap = std::map<std::string, TokenUsage>;

bool claudeUsageHasTokens(const claudeResultModelUsage& u);
// The per-model usage of a "modelUsage" map: entries with a name and at
// least one counter above zero.
usageMap claudeModelUsage(const std::map<std::string, claudeResultModelUsage>& m);
// Whether every model of baseline is in current with every counter at least
// the baseline's. An absent or empty baseline is always included.
bool claudeUsageIncludesBaseline(const usageMap& current, const usageMap* baseline);
// The usage since baseline: current unchanged when it does not include the
// baseline; else per model the differences, keeping models with one above 0.
usageMap subtractClaudeUsage(const usageMap& current, const usageMap* baseline);
// The usage a "result" event reports, and whether it reported any: its
// "modelUsage" less the baseline, else its "usage" under its model (or
// runModel) without baseline.
std::pair<usageMap, bool> claudeResultUsageSince(const std::string& runModel, const usageMap* baseline,
                                                 const claudeSDKMessage& msg);

// The prompt line: a user message with one text block, and "\n".
kelm::Result<std::string> buildClaudeInput(const std::string& prompt);

// The control request's tool input with "run_in_background": true turned
// to false; the flag says whether it was.
bool forceClaudeToolInputForeground(nlohmann::json& input);
// The allow answer to a control request, with "\n".
kelm::Result<std::string> buildClaudeControlAllow(const std::string& requestID, const nlohmann::json& updatedInput);

}  // namespace kelm::agent
