// The notification side of codexClient: which notifications belong to this
// run, which of the server's two dialects it speaks, and how events and items
// become messages, streamed agent-message text, turn completion, turn errors,
// activity signals and usage. Everything runs on the stdout reader thread,
// one notification at a time.

#include <fmt/format.h>

#include "agent/codex/codex_client.h"
#include "agent/codex/codex_payloads.h"
#include "agent/stream/json_fields.h"
#include "base/strings.h"

namespace kelm::agent {

using json = nlohmann::json;

namespace {

// The slash in the prefix keeps a name such as "codex/eventual" from being taken for a legacy
// event.
bool isLegacyMethod(std::string_view method) {
  return method == "codex/event" || method.starts_with("codex/event/");
}

// The first raw notifications of a turn: seeing one settles the dialect.
bool decidesRawDialect(std::string_view method) {
  return method == "turn/started" || method == "turn/completed" || method == "thread/started" ||
         method == "error" || method.starts_with("item/");
}

// Returns an empty string when there is no turn object, which callers treat as "id not known".
std::string turnIDOf(const json& params) {
  const json* turn = codexObject(params, "turn");
  return turn ? codexString(*turn, "id") : std::string();
}

// Brings the one camel-case status into the snake-case form; every other status passes unchanged.
std::string snakeStatus(std::string status) {
  if (status == "inProgress") return "in_progress";
  return status;
}

Message statusRunning(const std::string& threadID) {
  Message m;
  m.Type = MessageStatus;
  m.Status = "running";
  m.SessionID = threadID;
  return m;
}

}  // namespace

// Builds "method:type:id" and drops the last part when the id is empty, for example
// "item/started:unknown" for an item with neither type nor id.
std::string describeCodexItemProgressActivity(std::string_view method, std::string_view itemType,
                                              std::string_view itemID) {
  std::string_view type = itemType.empty() ? std::string_view("unknown") : itemType;
  if (itemID.empty()) return fmt::format("{}:{}", method, type);
  return fmt::format("{}:{}:{}", method, type, itemID);
}

// Decides whether a notification belongs to the turn being watched. It rejects only on proof:
// before arming everything is refused, afterwards only an id that differs from the known turn's.
bool codexTurnNotificationGate::accept(const std::string& method, const json& params) {
  if (!armed.load()) return false;
  if (isLegacyMethod(method)) {
    const json* msg = codexObject(params, "msg");
    // A legacy start sets no turn id, so sameTurn has nothing to compare after it and lets
    // notifications through.
    if (msg && codexString(*msg, "type") == "task_started") started = true;
    return true;
  }
  if (method == "turn/started") {
    started = true;
    // Replaces any earlier id, so later comparisons are against the turn that started last. An id
    // missing here turns the comparison off.
    turnID = turnIDOf(params);
    return true;
  }
  auto sameTurn = [&](const std::string& other) {
    // After a start with id "T1", an item with turnId "T2" is refused, while one without a turnId
    // passes.
    if (!started || turnID.empty() || other.empty()) return true;
    return other == turnID;
  };
  if (method == "turn/completed") return sameTurn(turnIDOf(params));
  if (method == "thread/status/changed" || method.starts_with("item/")) {
    return sameTurn(codexString(params, "turnId"));
  }
  return true;
}

// Filters by thread first, then by the acceptNotification hook, and only then settles the dialect
// and dispatches. A refused notification therefore cannot influence which dialect is chosen.
void codexClient::handleNotification(const jsonFields& msg) {
  // The members come from a line the client checked whole: they are read
  // without the general reader.
  std::string method;
  // A method that is missing or not a string leaves the name empty, which matches no branch
  // further down.
  if (std::string_view raw = msg.exact("method"); jsonKindOf(raw) == jsonKind::string) method = jsonUnquote(raw);
  json params = json::object();
  // Params of any other kind are replaced by an empty object, so the handlers can look up members
  // without checking the kind again.
  if (std::string_view raw = msg.exact("params"); jsonKindOf(raw) == jsonKind::object) {
    params = jsonDecodeChecked(raw);
  }

  if (isNotificationFromOtherThread(params)) return;
  if (acceptNotification && !acceptNotification(method, params)) {
    if (onDiscardedNotification) onDiscardedNotification(method, params);
    return;
  }
  if (isLegacyMethod(method)) {
    // A legacy event wins even when the raw dialect was already chosen; from then on raw
    // notifications are dropped.
    notificationProtocol = "legacy";
    if (const json* ev = codexObject(params, "msg")) handleEvent(*ev);
    return;
  }
  // Once a legacy event was seen, the raw copies of the same events would
  // count everything twice.
  if (notificationProtocol == "legacy") return;
  // Until one of these methods arrives the dialect stays unknown, and other raw notifications,
  // such as token usage, are passed over.
  if (notificationProtocol == "unknown" && decidesRawDialect(method)) notificationProtocol = "raw";
  if (notificationProtocol == "raw") handleRawNotification(method, params);
}

// Says yes only when both ids are known and differ. A notification without a string threadId, or
// one that arrives before this client has a thread, is treated as its own.
bool codexClient::isNotificationFromOtherThread(const json& params) {
  auto it = params.find("threadId");
  if (it == params.end() || !it->is_string()) return false;
  std::string mine = getThreadID();
  return !mine.empty() && it->get_ref<const std::string&>() != mine;
}

// Translates legacy events into the same messages the raw items produce, with the same tool names,
// so receivers need not know the dialect. Types not listed are ignored.
void codexClient::handleEvent(const json& msg) {
  std::string type = codexString(msg, "type");
  auto emit = [&](Message m) {
    if (onMessage) onMessage(m);
  };
  if (type == "task_started") {
    emit(statusRunning(getThreadID()));
  } else if (type == "agent_message") {
    std::string text = codexString(msg, "message");
    if (text.empty()) return;
    Message m;
    m.Type = MessageText;
    m.Content = text;
    emit(std::move(m));
    // Legacy text arrives whole, so it goes straight out as a message and does not pass through
    // the delta streams.
    if (onAgentMessage) onAgentMessage(text);
  } else if (type == "exec_command_begin") {
    Message m;
    m.Type = MessageToolUse;
    m.Tool = "exec_command";
    m.CallID = codexString(msg, "call_id");
    m.Input = {{"command", codexString(msg, "command")}};
    emit(std::move(m));
  } else if (type == "exec_command_end") {
    Message m;
    m.Type = MessageToolResult;
    m.Tool = "exec_command";
    m.CallID = codexString(msg, "call_id");
    m.Output = codexString(msg, "output");
    emit(std::move(m));
  } else if (type == "patch_apply_begin") {
    Message m;
    m.Type = MessageToolUse;
    m.Tool = "patch_apply";
    m.CallID = codexString(msg, "call_id");
    m.Input = codexPatchInput(codexNormalizeLegacyChanges(msg.value("changes", json())));
    emit(std::move(m));
  } else if (type == "patch_apply_end") {
    std::string status = codexString(msg, "status");
    // The success flag is used only when no status text was given: true becomes "completed" and
    // false "failed".
    if (auto s = msg.find("success"); status.empty() && s != msg.end() && s->is_boolean()) {
      status = s->get<bool>() ? "completed" : "failed";
    }
    Message m;
    m.Type = MessageToolResult;
    m.Tool = "patch_apply";
    m.CallID = codexString(msg, "call_id");
    m.Output = codexPatchResultOutput(snakeStatus(status), codexNormalizeLegacyChanges(msg.value("changes", json())),
                                      codexString(msg, "stdout"), codexString(msg, "stderr"));
    emit(std::move(m));
  } else if (type == "task_complete") {
    // Usage is recorded before the turn is reported done, so it is already there when the receiver
    // of onTurnDone reads it.
    extractUsageFromMap(msg);
    if (onTurnDone) onTurnDone(false);
  } else if (type == "turn_aborted") {
    if (onTurnDone) onTurnDone(true);
  }
}

void codexClient::handleRawNotification(const std::string& method, const json& params) {
  if (isNotificationFromOtherThread(params)) return;
  if (method == "error") {
    std::string text;
    if (const json* e = codexObject(params, "error")) text = codexString(*e, "message");
    // The nested error object comes first and the top-level message is the fallback. With neither,
    // the notification is dropped without a log line or activity signal.
    if (text.empty()) text = codexString(params, "message");
    if (text.empty()) return;
    bool willRetry = codexBool(params, "willRetry");
    logger().Warn("codex error notification", {{"message", text}, {"will_retry", willRetry}});
    if (onSemanticActivity) onSemanticActivity(willRetry ? "error:retry" : "error:terminal");
    // An error the server will retry counts as activity but must not mark the turn as failed.
    if (!willRetry) setTurnError(text);
  } else if (method == "turn/started") {
    // An id that is missing here leaves the active turn id as it was.
    if (std::string id = turnIDOf(params); !id.empty()) setActiveTurnID(id);
    if (onMessage) onMessage(statusRunning(getThreadID()));
  } else if (method == "turn/completed") {
    handleTurnCompleted(params);
  } else if (method == "thread/tokenUsage/updated") {
    updateThreadTokenUsage(params);
  } else if (method.starts_with("item/")) {
    handleItemNotification(method, params);
  }
}

// Closes the turn in a fixed order: clear the active id, record an error, read usage, flush
// gathered text, then signal completion. onTurnDone comes last so that its receiver finds the rest
// in place.
void codexClient::handleTurnCompleted(const json& params) {
  const json* turn = codexObject(params, "turn");
  std::string status = turn ? codexString(*turn, "status") : std::string();
  logger().Info("codex turn/completed received",
                {{"thread_id", codexString(params, "threadId")}, {"turn_id", turnIDOf(params)}, {"status", status}});
  if (turnCompleted) return;  // only the first completion counts
  turnCompleted = true;
  setActiveTurnID("");
  // Both spellings of "cancelled" are accepted. A failed turn is not an abort: it is reported
  // through the turn error, with aborted false.
  bool aborted = status == "cancelled" || status == "canceled" || status == "aborted" || status == "interrupted";
  if (status == "failed") {
    std::string text;
    if (const json* e = turn ? codexObject(*turn, "error") : nullptr) text = codexString(*e, "message");
    // The fallback text makes sure a failed turn leaves an error even when the server gave no
    // message.
    setTurnError(text.empty() ? "codex turn failed" : text);
  }
  if (turn) extractUsageFromMap(*turn);
  // Sends text of items that never got their own completion; after onTurnDone it could come too
  // late.
  flushAgentMessageDeltas();
  if (onTurnDone) onTurnDone(aborted);
}

// Every item notification first raises an activity signal, even one of an unknown type, and only
// then is turned into messages. Tool items give a use message at the start and a result at
// completion, joined by the item id as CallID.
void codexClient::handleItemNotification(const std::string& method, const json& params) {
  const json* item = codexObject(params, "item");
  std::string type = item ? codexString(*item, "type") : std::string();
  std::string id = item ? codexString(*item, "id") : std::string();
  bool delta = method == "item/agentMessage/delta";
  if (delta) {
    // Deltas carry the id beside the text and not inside an item object, so both id and type are
    // filled in here.
    id = codexString(params, "itemId");
    type = "agentMessage";
  }
  if (onSemanticActivity) onSemanticActivity(describeCodexItemProgressActivity(method, type, id));
  if (delta) {
    handleAgentMessageDelta(id, codexString(params, "delta"));
    return;
  }
  if (!item) return;
  auto emit = [&](Message m) {
    if (onMessage) onMessage(m);
  };
  bool started = method == "item/started";
  bool completed = method == "item/completed";
  if (type == "commandExecution" && (started || completed)) {
    Message m;
    m.Type = started ? MessageToolUse : MessageToolResult;
    m.Tool = "exec_command";
    m.CallID = id;
    if (started) {
      m.Input = {{"command", codexString(*item, "command")}};
    } else {
      m.Output = codexString(*item, "aggregatedOutput");
    }
    emit(std::move(m));
  } else if (type == "fileChange" && (started || completed)) {
    auto changes = codexNormalizeRawChanges(item->value("changes", json()));
    Message m;
    m.Type = started ? MessageToolUse : MessageToolResult;
    m.Tool = "patch_apply";
    m.CallID = id;
    if (started) {
      m.Input = codexPatchInput(changes);
    } else {
      m.Output = codexPatchResultOutput(snakeStatus(codexString(*item, "status")), changes, "", "");
    }
    emit(std::move(m));
  } else if (type == "mcpToolCall" && (started || completed)) {
    std::string tool = codexString(*item, "tool");
    Message m;
    m.Type = started ? MessageToolUse : MessageToolResult;
    // A blank tool name gets a placeholder, so the message still names a tool.
    m.Tool = TrimSpace(tool).empty() ? "mcp_tool" : tool;
    m.CallID = id;
    if (started) {
      m.Input = codexMCPToolInput(*item);
    } else {
      m.Output = codexMCPToolResultOutput(*item);
      m.Status = snakeStatus(codexString(*item, "status"));
    }
    emit(std::move(m));
  } else if (type == "agentMessage" && completed) {
    std::string text = codexString(*item, "text");
    // Receives the full text, whatever part was already streamed; completeAgentMessage then sends
    // only what is left. onFinalAnswer follows last, after the text has been offered to the
    // stream.
    if (!text.empty() && onAgentMessage) onAgentMessage(text);
    completeAgentMessage(id, text);
    if (!text.empty() && codexString(*item, "phase") == "final_answer" && onFinalAnswer) onFinalAnswer(text);
  }
}

// ---- agent-message streaming ----
//
// The first delta of an item goes out at once (the run shows that the agent
// is answering); the rest is gathered and offered in one piece at the item's
// completion, the turn's end, the output's end, or when it grows large. A
// piece the receivers do not take (the run's queue is full) stays pending.

bool codexClient::emitAgentMessageChunk(const std::string& text) {
  // Returns whether the text was taken. The chunk hook has precedence and may refuse; plain
  // onMessage gives no answer and counts as taken; with neither set, the text stays with the
  // caller.
  if (text.empty()) return true;
  if (onAgentMessageChunk) return onAgentMessageChunk(text);
  if (onMessage) {
    Message m;
    m.Type = MessageText;
    m.Content = text;
    onMessage(m);
    return true;
  }
  return false;
}

// Finds or opens the stream of an item and notes its id in arrival order, which is the order a
// later flush follows.
codexAgentMessageStream& codexClient::agentMessageStream(const std::string& itemID) {
  auto it = agentMessageStreams.find(itemID);
  if (it == agentMessageStreams.end()) {
    it = agentMessageStreams.emplace(itemID, codexAgentMessageStream{}).first;
    agentMessageOrder.push_back(itemID);
  }
  return it->second;
}

void codexClient::handleAgentMessageDelta(const std::string& itemID, const std::string& delta) {
  if (itemID.empty() || delta.empty()) return;
  codexAgentMessageStream& s = agentMessageStream(itemID);
  // Direct sending is tried only while nothing was delivered or gathered. With deltas "He" and
  // "llo" the first goes out and the second waits. A refused first delta is gathered too, and
  // later ones queue behind it, so the order holds.
  if (s.delivered.empty() && s.pending.empty() && emitAgentMessageChunk(delta)) {
    s.delivered += delta;
    return;
  }
  s.pending += delta;
  // A refusal is no loss here: the text stays pending, and the next delta at or above this size
  // tries again.
  if (s.pending.size() >= kCodexAgentMessageFlushBytes) (void)flushAgentMessageStream(&s);
}

bool codexClient::flushAgentMessageStream(codexAgentMessageStream* s) {
  if (!s || s->pending.empty()) return true;
  if (!emitAgentMessageChunk(s->pending)) return false;
  // Text moves to delivered only after it was taken, so delivered is exactly what the receivers
  // have seen and completion can compare against it.
  s->delivered += s->pending;
  s->pending.clear();
  return true;
}

void codexClient::flushAgentMessageDeltas() {
  for (const auto& id : agentMessageOrder) {
    auto it = agentMessageStreams.find(id);
    // Completed items were erased from the map but their ids remain in the order list, so a miss
    // is normal.
    if (it == agentMessageStreams.end()) continue;
    // A stream that was refused is kept with its pending text for another flush.
    if (flushAgentMessageStream(&it->second)) agentMessageStreams.erase(it);
  }
}

void codexClient::completeAgentMessage(const std::string& itemID, const std::string& text) {
  if (!text.empty()) {
    codexAgentMessageStream& s = agentMessageStream(itemID);
    // With "Hel" delivered, "lo" pending and "Hello there" completed, the rest is "lo there": it
    // replaces the pending text and nothing is sent twice. An item that had no deltas has an empty
    // prefix, so its whole text goes out.
    if (text.starts_with(s.delivered)) {
      // The completed text is authoritative: what was gathered is replaced
      // by the part of it the receivers have not seen.
      std::string rest = text.substr(s.delivered.size());
      s.pending.clear();
      if (rest.empty() || emitAgentMessageChunk(rest)) {
        agentMessageStreams.erase(itemID);
      } else {
        // Refused, so the stream stays open and a later flush offers the remainder.
        s.pending = std::move(rest);
      }
      return;
    }
    // Delivered text cannot be taken back, so on a mismatch the completed text is not sent as a
    // chunk. Only the gathered deltas follow.
    logger().Warn("codex agent-message delta did not match completed text",
                  {{"item_id", itemID},
                   {"delivered_bytes", static_cast<int64_t>(s.delivered.size())},
                   {"completed_bytes", static_cast<int64_t>(text.size())}});
  }
  // Reached with an empty completed text or after a mismatch; what was gathered from deltas is
  // then all there is to send.
  auto it = agentMessageStreams.find(itemID);
  if (it == agentMessageStreams.end()) return;
  if (flushAgentMessageStream(&it->second)) agentMessageStreams.erase(it);
}

}  // namespace kelm::agent
