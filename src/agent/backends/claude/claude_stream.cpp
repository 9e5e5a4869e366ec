/*
 * Turns the lines a claude run prints into queued messages, token usage and the run's outcome.
 * Each line is decoded once and dispatched by its event type; assistant and user events pass
 * through free functions that work on the queue, usage map and id set the state hands them. Usage
 * grows with the assistant events until a result event reports totals, which then take its place.
 * Control requests only leave through a hook as owned copies, and answering one needs the input
 * writer but none of the stream state.
 */
#include "agent/backends/claude/claude_stream.h"

#include "agent/stream/json_fields.h"
#include "base/strings.h"

namespace kelm::agent {

assistantTurn handleAssistant(Chan<Message>& messages, usageMap& usage, std::set<std::string>& countedIDs,
                              const claudeSDKMessage& event, std::atomic<int64_t>* dropped) {
  assistantTurn turn;
  claudeMessageContent content;
  if (!decodeClaudeMessageContent(event.message, content)) {
    turn.readable = false;
    return turn;
  }
  // Several events may carry the same message id, and their usage must count once: two events with
  // id "m1" and 100 input tokens add 100, not 200. Events without an id cannot be matched, so each
  // of them is added.
  if (event.parent_tool_use_id.empty() && content.usage && !content.model.empty() &&
      (content.id.empty() || !countedIDs.count(content.id))) {
    const claudeUsage& u = *content.usage;
    // The id is recorded only inside this check, so an event with zero counts does not use it up
    // and a later one with real counts still adds.
    if (u.input_tokens > 0 || u.cache_read_input_tokens > 0 || u.cache_creation_input_tokens > 0) {
      if (!content.id.empty()) countedIDs.insert(content.id);
      TokenUsage& t = usage[content.model];
      t.InputTokens += u.input_tokens;
      t.CacheReadTokens += u.cache_read_input_tokens;
      t.CacheWriteTokens += u.cache_creation_input_tokens;
    }
  }
  for (auto& block : content.content) {
    if (block.type == "text") {
      if (block.text.empty()) continue;
      // Must come before the send, which moves the text out of the block.
      turn.text += block.text;
      trySend(messages, Message{.Type = MessageText, .Content = std::move(block.text)}, dropped);
    } else if (block.type == "thinking") {
      if (block.text.empty()) continue;
      trySend(messages, Message{.Type = MessageThinking, .Content = std::move(block.text)}, dropped);
    } else if (block.type == "tool_use") {
      Message m{.Type = MessageToolUse, .Tool = std::move(block.name), .CallID = std::move(block.id)};
      // Input that is not a JSON object leaves the message's Input empty; the tool use is still
      // offered and counted.
      if (auto input = decodeJSONObject(block.input)) {
        for (auto& [k, v] : input->items()) m.Input.emplace(k, std::move(v));
      }
      trySend(messages, std::move(m), dropped);
      ++turn.toolUses;
    } else {
      // An unknown block type marks the turn unreadable, but the loop goes on, so text and tool
      // uses after it are still handled.
      turn.readable = false;
    }
  }
  return turn;
}

bool handleUser(Chan<Message>& messages, const claudeSDKMessage& event, std::atomic<int64_t>* dropped) {
  claudeMessageContent content;
  if (!decodeClaudeMessageContent(event.message, content)) return false;
  bool launched = false;
  for (auto& block : content.content) {
    if (block.type != "tool_result") continue;
    // The content is copied because the message outlives the line; the block's own view stays
    // intact for the launch check below.
    trySend(messages,
            Message{.Type = MessageToolResult, .CallID = std::move(block.tool_use_id), .Output = std::string(block.content)},
            dropped);
    if (!block.content.empty() && claudeToolResultHasAsyncLaunch(block.content)) launched = true;
  }
  return launched;
}

void handleControlRequest(streamInputWriter& input, const Logger& log, const claudeControlRequest& req) {
  claudeControlRequestPayload payload;
  if (!decodeClaudeControlRequestPayload(req.request, payload)) return;
  // A missing or non-object input becomes an empty object, so the request still gets an answer.
  nlohmann::json updated = decodeJSONObject(payload.input).value_or(nlohmann::json::object());
  // Edits the input in place, so it has to run before the answer is built from it.
  if (forceClaudeToolInputForeground(updated)) {
    log.Info("claude: forced foreground tool execution", {{"request_id", req.requestID}, {"tool", payload.tool_name}});
  }
  auto answer = buildClaudeControlAllow(req.requestID, updated);
  if (!answer) {
    log.Warn("claude: failed to marshal control response", {{"error", answer.error()}});
    return;
  }
  if (auto st = input.Write(*answer); !st) {
    log.Warn("claude: failed to write control response", {{"error", st.error()}});
  }
}

void claudeStreamState::handleLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return;
  claudeSDKMessage event;
  if (!decodeClaudeSDKMessage(line, event)) {
    ++invalidEventCount;
    return;
  }
  // Types without a branch below count here too and are otherwise ignored.
  ++eventCount;
  Chan<Message>& messages = *messages_;
  if (event.type == "system") {
    if (!event.session_id.empty()) outcome.sessionID = event.session_id;
    if (onSystem) onSystem(event);
    trySend(messages, Message{.Type = MessageStatus, .Status = "running", .SessionID = outcome.sessionID}, &dropped);
  } else if (event.type == "assistant") {
    assistantTurn turn = handleAssistant(messages, usage, countedIDs_, event, &dropped);
    ++assistantEventCount;
    toolUseCount += turn.toolUses;
    if (!turn.readable) ++unreadableAssistantCount;
    outcome.lastAssistantText = turn.resolveFallback(outcome.lastAssistantText);
  } else if (event.type == "user") {
    // Only ever set, so one launch marks the whole run whatever events follow.
    if (handleUser(messages, event, &dropped)) asyncLaunch = true;
  } else if (event.type == "result") {
    handleResult(event);
  } else if (event.type == "log") {
    if (event.log) {
      trySend(messages, Message{.Type = MessageLog, .Content = event.log->message, .Level = event.log->level},
              &dropped);
    }
  } else if (event.type == "control_request") {
    if (onControlRequest) {
      // Copies the request out of the line, since the hook may hand it to a worker that runs after
      // the line is gone.
      onControlRequest(claudeControlRequest{event.request_id, std::string(event.request), event.parent_tool_use_id});
    }
  } else if (event.type == "control_response") {
    if (onControlResponse) onControlResponse(event.response);
  }
}

void claudeStreamState::handleResult(const claudeSDKMessage& event) {
  outcome.resultText = event.result;
  outcome.resultIsError = event.is_error;
  if (readTerminalReason) outcome.failureText = claudeTerminalReasonFailure(event.terminal_reason, event.result);
  outcome.sessionID = event.session_id;
  auto [since, reported] = claudeResultUsageSince(runModel_, baseline_, event);
  // Reported totals replace what the assistant events added up instead of joining it: 300 tokens
  // counted so far and 500 reported give 500. Without reported totals the running count stays.
  if (reported) {
    usage = std::move(since);
    // Only the usage members are kept; the raw views die with the line.
    claudeSDKMessage copy;
    copy.model = event.model;
    copy.usage = event.usage;
    copy.modelUsage = event.modelUsage;
    retainedResult = std::move(copy);
  }
  // The hook sees the outcome's text, error flag and session id and the usage already updated, but
  // sawResult still false on the first result.
  if (onResult) onResult();
  outcome.sawResult = true;
}

}  // namespace kelm::agent
