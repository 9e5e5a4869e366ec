#pragma once
// Turning an ACP agent's session notifications into run messages: answer
// and reasoning chunks, tool calls (reported once their input is known),
// tool results, token usage and the end of a turn. Also the small readers
// that drivers apply to the answers of "initialize", "session/new",
// "session/load" and "session/resume".
//
// acpSessionUpdates holds the state this needs for one run. The ACP client
// owns one and feeds it every notification and every prompt answer from its
// reader task, so messages leave in the order the agent sent them.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/acp/acp_json.h"
#include "agent/acp/acp_usage.h"
#include "agent/backend.h"

namespace kelm::agent {

using acpToolInput = std::map<std::string, nlohmann::json>;

// A tool call seen and not yet finished.
struct pendingToolCall {
  std::string toolName;
  std::optional<acpToolInput> input;
  std::string argsText;  // text gathered from the call's content
  bool emitted = false;  // its "tool-use" message has been sent
};

// The end of a prompt turn as the agent reported it.
struct hermesPromptResult {
  std::string stopReason;
  acpUsageSnapshot usage;
  std::string modelID;
};

class acpSessionUpdates {
 public:
  // Installed before the reader starts and not replaced while it runs.
  std::function<void(const Message&)> onMessage;
  std::function<void(const hermesPromptResult&)> onPromptDone;
  // Sees every notification, whatever its method, before any other handling.
  std::function<void(const std::string& method, std::string_view params)> onNotification;
  // Called once for every accepted session update, handled or not.
  std::function<void()> onActivity;
  // When present and false for an update kind, the update is dropped.
  std::function<bool(const std::string& kind)> acceptNotification;
  // Tool-call starts without structured input are reported at once.
  bool toolStartCarriesFinalInput = false;

  // One decoded notification line ("method", "params").
  void handleNotification(const jsonFields& line);
  // A "session/prompt" answer or a "turn_end" update.
  void extractPromptResult(std::string_view raw);

  // Usage accumulated over the run; safe from any task.
  void mergeUsage(const acpUsageSnapshot& snapshot);
  TokenUsage accumulatedUsage() const;

  void trackTool(const std::string& callID, pendingToolCall record);
  std::shared_ptr<pendingToolCall> getPendingTool(const std::string& callID);
  std::shared_ptr<pendingToolCall> takePendingTool(const std::string& callID);

 private:
  // The members of an update's payload.
  void handleAgentMessage(const jsonFields& payload, const MessageType& type);
  void handleToolCallStart(const jsonFields& payload);
  void handleToolCallUpdate(const jsonFields& payload);
  void handleUsageUpdate(std::string_view payload);
  void emitDeferredToolUse(const std::shared_ptr<pendingToolCall>& record, const std::string& callID,
                           const std::string& title, const std::string& kind,
                           const std::optional<acpToolInput>& updateInput);
  void send(Message msg);

  std::mutex toolMu;
  std::map<std::string, std::shared_ptr<pendingToolCall>> pendingTools;
  mutable std::mutex usageMu;
  acpUsageAccumulator usage;
};

// The update kind ("agent_message_chunk", "tool_call", …) and its payload.
// The kind is empty when the update names none this client knows.
std::pair<std::string, std::string_view> normalizeACPUpdate(std::string_view update);
// Camel-case, upper-case and hyphenated spellings name the same kind.
std::string normalizeACPUpdateType(std::string_view text);

std::string hermesToolNameFromTitle(const std::string& title, const std::string& kind);
// A terminal call whose text is a shell prompt line ("$ cmd").
bool acpToolCallStartCarriesInvocation(const std::string& toolName, std::string_view text);
// A JSON object as the input map, other text as {"text": text}.
std::optional<acpToolInput> parseToolArgsJSON(std::string_view text);
// A JSON string's value, any other value's raw text.
std::string acpRawText(std::string_view raw);
// A tool's raw output as shown: a list of text content blocks as their
// texts joined by line feeds, anything else as acpRawText.
std::string acpToolOutputText(std::string_view raw);
// Text and diff summaries of a tool call's content items, one per line.
std::string extractACPToolCallText(const std::vector<std::string_view>& items);

std::string parseACPModelIDFromMeta(std::string_view raw);

// Readers of session answers.
std::string extractACPSessionID(std::string_view raw);
std::vector<std::string> extractACPAuthMethods(std::string_view raw);
std::string extractACPCurrentModelID(std::string_view raw);
// "agentInfo"."version" of an initialize result; "" when absent or
// unreadable (the snake-case form is not read).
std::string extractACPAgentVersion(std::string_view raw);
// "provider:model" -> (provider, model); without a provider, ("", id).
std::pair<std::string, std::string> splitACPModelID(std::string_view id);
bool acpModelIDsEquivalent(std::string_view wanted, std::string_view actual);
std::string extractACPProvenanceSessionID(std::string_view raw);
// (effective session id, whether it is the requested one).
std::pair<std::string, bool> resolveHermesResumedSessionID(const std::string& requested, std::string_view raw);

}  // namespace kelm::agent
