/*
 * Decodes qwen's output lines and folds them into the state from which the run worker builds its
 * Result. handleLine decodes a line into an event and handleQwenEvent dispatches it by type;
 * assistant and user events have their raw message decoded a second time, block by block. Messages
 * are offered to the queue as they are read, while text, errors, counters and usage collect in the
 * state. Usage comes from assistant messages until a result event of a run that was not resumed
 * replaces it.
 */
#include "agent/backends/qwen/qwen_stream.h"

#include <algorithm>

#include "agent/stream/json_fields.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

// A null clears the usage, an object updates it, and any other kind fails the record.
bool readUsage(const jsonFields& f, std::optional<qwenUsage>& out) {
  return jsonReadField(f, "usage", [&](std::string_view raw) {
    switch (jsonKindOf(raw)) {
      case jsonKind::null:
        out.reset();
        return true;
      case jsonKind::object: {
        auto uf = jsonFields::split(raw);
        // Works on a copy and assigns it only after all three counts were read, so a bad count
        // leaves out as it was.
        qwenUsage u = out.value_or(qwenUsage{});
        if (!uf || !jsonReadInt64Field(*uf, "input_tokens", u.InputTokens) || !jsonReadInt64Field(*uf, "output_tokens", u.OutputTokens) ||
            !jsonReadInt64Field(*uf, "cache_read_input_tokens", u.CacheReadInputTokens)) {
          return false;
        }
        out = u;
        return true;
      }
      default:
        return false;
    }
  });
}

// A null block succeeds and stays empty. Its empty type then makes an assistant turn unreadable,
// while a user message skips it.
bool qwenDecodeBlock(std::string_view raw, qwenContentBlock& b) {
  if (jsonKindOf(raw) == jsonKind::null) return true;
  auto f = jsonFields::split(raw);
  if (!f) return false;
  return jsonReadTextField(*f, "type", b.Type) && jsonReadTextField(*f, "thinking", b.Thinking) && jsonReadTextField(*f, "text", b.Text) &&
         jsonReadTextField(*f, "id", b.ID) && jsonReadTextField(*f, "name", b.Name) && jsonReadRawField(*f, "input", b.Input) &&
         jsonReadTextField(*f, "tool_use_id", b.ToolUseID) && jsonReadRawField(*f, "content", b.Content);
}

void addUsage(TokenUsage& to, const TokenUsage& u) {
  to.InputTokens += u.InputTokens;
  to.OutputTokens += u.OutputTokens;
  to.CacheReadTokens += u.CacheReadTokens;
}

}  // namespace

// The chain stops at the first member that does not fit, so out may be partly filled when this
// returns false; handleLine discards such an event.
bool decodeQwenStreamEvent(std::string_view line, qwenStreamEvent& out) {
  auto f = jsonFields::decode(line);
  if (!f) return false;
  return jsonReadTextField(*f, "type", out.Type) && jsonReadTextField(*f, "subtype", out.Subtype) &&
         jsonReadTextField(*f, "session_id", out.SessionID) && jsonReadTextField(*f, "model", out.Model) &&
         jsonReadRawField(*f, "message", out.Message) && jsonReadTextField(*f, "result", out.Result) &&
         jsonReadField(*f, "is_error", [&](std::string_view r) { return jsonReadBool(r, out.IsError); }) &&
         readUsage(*f, out.Usage) && jsonReadRawField(*f, "error", out.Error);
}

// A null message succeeds with out untouched, whereas a missing one fails.
bool decodeQwenMessage(std::string_view raw, qwenMessage& out) {
  switch (jsonKindOf(raw)) {
    case jsonKind::null:
      return true;
    case jsonKind::object:
      break;
    default:
      return false;  // missing or of another type
  }
  auto f = jsonFields::split(raw);
  if (!f) return false;
  if (!jsonReadTextField(*f, "id", out.ID) || !jsonReadTextField(*f, "model", out.Model) || !readUsage(*f, out.Usage)) return false;
  return jsonReadField(*f, "content", [&](std::string_view r) {
    if (jsonKindOf(r) == jsonKind::null) {
      out.Content.clear();
      return true;
    }
    auto items = jsonSplitList(r);
    if (!items) return false;
    out.Content.clear();
    for (std::string_view item : *items) {
      qwenContentBlock b;
      // One bad block fails the whole message. Decoding finishes before anything is sent, so no
      // part of such a message reaches the queue.
      if (!qwenDecodeBlock(item, b)) return false;
      out.Content.push_back(std::move(b));
    }
    return true;
  });
}

TokenUsage qwenTokenUsage(const qwenUsage& u) {
  TokenUsage t;
  // With 100 input tokens of which 30 were cache reads, this gives 70 and 30. With 20 and 30 the
  // difference is negative and input becomes 0.
  t.InputTokens = std::max<int64_t>(u.InputTokens - u.CacheReadInputTokens, 0);
  t.OutputTokens = u.OutputTokens;
  t.CacheReadTokens = u.CacheReadInputTokens;
  return t;
}

std::optional<usageMap> qwenResultUsage(const std::string& model, const std::optional<qwenUsage>& usage) {
  if (!usage || model.empty()) return std::nullopt;
  // Returning nothing for all-zero counts lets the caller keep the usage it gathered from
  // assistant messages.
  if (usage->InputTokens == 0 && usage->OutputTokens == 0 && usage->CacheReadInputTokens == 0) return std::nullopt;
  return usageMap{{model, qwenTokenUsage(*usage)}};
}

std::string qwenToolResultOutput(std::string_view rawContent) {
  if (jsonKindOf(rawContent) == jsonKind::string) return jsonUnquote(rawContent);
  return std::string(rawContent);
}

std::string qwenErrorText(const qwenStreamEvent& event) {
  if (!event.Result.empty()) return event.Result;
  if (jsonKindOf(event.Error) == jsonKind::object) {
    if (auto f = jsonFields::split(event.Error)) {
      std::string message;
      // An object without a usable message falls through, so {"code":5} is returned as its raw
      // text.
      if (jsonReadTextField(*f, "message", message) && !message.empty()) return message;
    }
  }
  if (!event.Error.empty()) return std::string(event.Error);
  return "qwen returned an error event without details";
}

void qwenStreamState::handleLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return;
  qwenStreamEvent event;
  if (!decodeQwenStreamEvent(line, event)) {
    ++invalidEventCount;
    return;
  }
  ++eventCount;
  lastEventType = event.Type;
  handleQwenEvent(event);
}

// The session id and model are taken before the type is looked at, so events of a type not handled
// below still update them. Empty values never erase earlier ones.
void qwenStreamState::handleQwenEvent(const qwenStreamEvent& event) {
  if (!event.SessionID.empty()) outcome.sessionID = event.SessionID;
  if (!event.Model.empty()) model = event.Model;
  Chan<Message>& messages = *messages_;
  if (event.Type == "system") {
    // Carries the id known so far, which may come from an earlier event if this one named none.
    trySend(messages, Message{.Type = MessageStatus, .Status = "running", .SessionID = outcome.sessionID}, &dropped);
  } else if (event.Type == "assistant") {
    ++assistantEventCount;
    auto [turn, msgModel] = handleQwenAssistant(event.Message);
    // The model named inside the message outranks the one on the event itself.
    if (!msgModel.empty()) model = msgModel;
    toolUseCount += turn.toolUses;
    if (!turn.readable) ++unreadableAssistantCount;
    outcome.lastAssistantText = turn.resolveFallback(outcome.lastAssistantText);
  } else if (event.Type == "user") {
    handleQwenUser(event.Message);
  } else if (event.Type == "result") {
    outcome.sawResult = true;
    // Any one of the three signs is enough, so a "failed" subtype counts as an error even when
    // is_error is false.
    outcome.resultIsError = event.IsError || event.Subtype == "error" || event.Subtype == "failed";
    outcome.resultText = outcome.resultIsError ? qwenErrorText(event) : event.Result;
    // A resumed session's result totals cover earlier runs too; the
    // assistant messages of this run are what it used.
    if (auto usage = qwenResultUsage(model, event.Usage); usage && !resumed_) {
      reported = std::move(*usage);
      // From now on accumulateAssistantUsage still adds to totals_ but no longer overwrites
      // reported.
      usageFromResult_ = true;
    }
  } else if (event.Type == "error") {
    // An "error" event counts as a terminal result. If a "result" event follows, it sets all three
    // fields anew.
    outcome.sawResult = true;
    outcome.resultIsError = true;
    outcome.resultText = qwenErrorText(event);
  }
}

std::pair<assistantTurn, std::string> qwenStreamState::handleQwenAssistant(std::string_view raw) {
  assistantTurn turn;
  qwenMessage msg;
  if (!decodeQwenMessage(raw, msg)) {
    turn.readable = false;
    // The empty model name makes the caller keep the model it already has.
    return {turn, {}};
  }
  // Totals are kept per model, so usage in a message that names no model is not counted.
  if (msg.Usage && !msg.Model.empty()) accumulateAssistantUsage(msg.ID, msg.Model, *msg.Usage);
  Chan<Message>& messages = *messages_;
  for (auto& block : msg.Content) {
    if (block.Type == "text") {
      if (block.Text.empty()) continue;
      // Copied into the turn before the next line moves the text into the message.
      turn.text += block.Text;
      trySend(messages, Message{.Type = MessageText, .Content = std::move(block.Text)}, &dropped);
    } else if (block.Type == "thinking") {
      if (block.Thinking.empty()) continue;
      trySend(messages, Message{.Type = MessageThinking, .Content = std::move(block.Thinking)}, &dropped);
    } else if (block.Type == "tool_use") {
      Message m{.Type = MessageToolUse, .Tool = std::move(block.Name), .CallID = std::move(block.ID)};
      // Input that is not a JSON object leaves m.Input empty; the tool call is still offered and
      // counted.
      if (auto input = decodeJSONObject(block.Input)) {
        for (auto& [k, v] : input->items()) m.Input.emplace(k, std::move(v));
      }
      trySend(messages, std::move(m), &dropped);
      ++turn.toolUses;
    } else {
      // An unknown block type only marks the turn. The loop goes on, so text and tool calls after
      // it are still sent.
      turn.readable = false;
    }
  }
  return {turn, msg.Model};
}

void qwenStreamState::handleQwenUser(std::string_view raw) {
  qwenMessage msg;
  // Skipped without touching the unreadable counter, which covers assistant messages only.
  if (!decodeQwenMessage(raw, msg)) return;
  for (auto& block : msg.Content) {
    if (block.Type != "tool_result") continue;
    trySend(*messages_,
            Message{.Type = MessageToolResult,
                    .CallID = std::move(block.ToolUseID),
                    .Output = qwenToolResultOutput(block.Content)},
            &dropped);
  }
}

void qwenStreamState::accumulateAssistantUsage(const std::string& id, const std::string& msgModel,
                                               const qwenUsage& usage) {
  const TokenUsage u = qwenTokenUsage(usage);
  TokenUsage add;
  if (!id.empty()) {
    // A message with only zero counts returns before its id is stored, so a later one with the
    // same id and real counts is still added. After that, repeats of the id change nothing.
    if ((u.InputTokens == 0 && u.OutputTokens == 0 && u.CacheReadTokens == 0) || countedIDs_.count(id)) return;
    countedIDs_.insert(id);
    add = u;
  } else {
    // Id-less messages repeat the model's running count; only the growth
    // since the previous one is new.
    TokenUsage& prev = snapshots_[msgModel];
    // The first snapshot of a model is compared with zeros. Input counts of 10 and then 25 add 10
    // and 15, so the total is 25 rather than 35.
    add.InputTokens = u.InputTokens - prev.InputTokens;
    add.OutputTokens = u.OutputTokens - prev.OutputTokens;
    add.CacheReadTokens = u.CacheReadTokens - prev.CacheReadTokens;
    prev = u;
  }
  addUsage(totals_[msgModel], add);
  // Until a result event has supplied the usage, reported mirrors the totals, so a run that ends
  // without a result still has them.
  if (!usageFromResult_) reported = totals_;
}

}  // namespace kelm::agent
