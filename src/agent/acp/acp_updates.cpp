/*
 * Turns the update notifications of an agent session into Message values, and picks ids, versions
 * and model names out of the agent's answers. handleNotification is the entry: it reduces an
 * update to a kind and a payload, then hands the payload to the handler for that kind. Tool calls
 * need state between notifications, so a record per call id lives in pendingTools from the
 * announcement until the call completes or fails, and its emitted flag keeps a tracked call from
 * being reported twice. Token usage adds up in a separate total with its own lock. The free
 * functions at the end keep no state and mostly answer with an empty value when a member has the
 * wrong type.
 */
#include "agent/acp/acp_updates.h"

#include "agent/stream/json_fields.h"
#include "base/utf8.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

// updateKind and normalizeUpdate return references to these strings, so they must stay objects
// that live as long as the program.
const std::string kAgentMessageChunk = "agent_message_chunk";
const std::string kAgentThoughtChunk = "agent_thought_chunk";
const std::string kToolCall = "tool_call";
const std::string kToolCallUpdate = "tool_call_update";
const std::string kUsageUpdate = "usage_update";
const std::string kTurnEnd = "turn_end";

// Reads a text member, with a type mismatch read as empty (for readers that
// tolerate partial decoding).
std::string lenientText(const jsonFields& m, std::string_view name) {
  std::string out;
  if (!acpReadText(m, name, out)) out.clear();
  return out;
}

// The first present of the members that may hold a tool call's input; false
// when any of them is of the wrong type.
bool readToolInput(const jsonFields& m, std::optional<acpToolInput>& out) {
  out.reset();
  // The order is the precedence: with both "rawInput" and "input" present, the first wins. The
  // loop does not stop at a hit, because a later member of the wrong type must still fail the
  // read.
  for (std::string_view name : {"rawInput", "input", "parameters"}) {
    std::optional<nlohmann::json> obj;
    if (!acpReadObject(m, name, obj)) return false;
    if (obj && !out) out = obj->get<acpToolInput>();
  }
  return true;
}

// The members of an object nested in a member: none when the member is
// absent or null, false when it is not an object.
bool readNested(const jsonFields& m, std::string_view name, std::optional<jsonFields>& out) {
  out.reset();
  std::string_view raw = m.exact(name);
  if (acpRawIsEmpty(raw)) return true;
  out = jsonFields::split(raw);
  return out.has_value();
}

// {"type", "text"} of a text block.
bool readTextBlock(const jsonFields& m, std::string& type, std::string& text) {
  return acpReadText(m, "type", type) && acpReadText(m, "text", text);
}

}  // namespace

// ---- update kinds ----

namespace {

// Stands for an unrecognized kind. It is a named object because updateKind returns a reference,
// and a temporary would be gone before the caller could read it.
const std::string kNoKind;

// normalizeACPUpdateType without a copy of the kind.
const std::string& updateKind(std::string_view text) {
  // Agents mostly write the kinds as they are named here.
  for (const std::string* k :
       {&kAgentMessageChunk, &kAgentThoughtChunk, &kToolCall, &kToolCallUpdate, &kUsageUpdate, &kTurnEnd}) {
    if (text == *k) return *k;
  }
  // Other spellings are folded by trimming, dropping '_' and '-' and lowering the case:
  // "Agent-Message_Chunk" becomes "agentmessagechunk". Spaces inside the word stay, so "tool call"
  // matches nothing.
  std::string key;
  for (char c : TrimSpace(text)) {
    if (c != '_' && c != '-') key.push_back(c);
  }
  key = ToLower(key);
  if (key == "agentmessagechunk") return kAgentMessageChunk;
  if (key == "agentthoughtchunk") return kAgentThoughtChunk;
  if (key == "toolcall") return kToolCall;
  if (key == "toolcallupdate") return kToolCallUpdate;
  if (key == "usageupdate") return kUsageUpdate;
  // Both word orders are taken, so "end_turn" and "turn_end" give the same kind.
  if (key == "endturn" || key == "turnend") return kTurnEnd;
  return kNoKind;
}

// A text member read as lenientText reads it, for comparing with names:
// without a copy when it holds no escape (bytes of invalid UTF-8, which
// lenientText would replace, match no name either way).
std::string_view lenientName(const jsonFields& m, std::string_view name, std::string& scratch) {
  // raw is the JSON text with its quotes, so a number, null or absent member fails the test below
  // and reads as no name.
  std::string_view raw = m.exact(name);
  if (raw.size() < 2 || raw.front() != '"') return {};
  // The result views either the JSON text or scratch. Scratch must therefore outlive it, and a
  // second call with the same scratch may overwrite an earlier result.
  if (raw.find('\\') == std::string_view::npos) return raw.substr(1, raw.size() - 2);
  scratch = jsonUnquote(raw);
  return scratch;
}

}  // namespace

std::string normalizeACPUpdateType(std::string_view text) { return updateKind(text); }

namespace {

// normalizeACPUpdate; checked: update was taken out of decoded text. When
// payloadMembers is given it receives the payload's members (none when the
// payload is no object), so that handlers need not split it again.
const std::string& normalizeUpdate(std::string_view update, bool checked, std::string_view& payload,
                                   std::optional<jsonFields>* payloadMembers = nullptr) {
  payload = update;
  auto m = checked ? jsonFields::split(update) : rawObjectFields(update);
  if (!m) return kNoKind;
  std::string scratch;
  // "sessionUpdate" goes before "type"; an empty or non-text value moves on to the next name. A
  // non-empty but unknown value ends the search with no kind, without trying the wrapped form.
  for (std::string_view name : {"sessionUpdate", "type"}) {
    std::string_view kind = lenientName(*m, name, scratch);
    if (!kind.empty()) {
      // The kind is resolved before m is moved away, and k refers to one of the constants, so the
      // move cannot affect it.
      const std::string& k = updateKind(kind);
      if (payloadMembers) *payloadMembers = std::move(m);
      return k;
    }
  }
  // The wrapped form: {"agent_message_chunk": {...}}, one name (perhaps
  // repeated: the last value counts).
  if (const rawMembers byName = rawMembersOf(*m); byName.size() == 1) {
    // Here the payload narrows to the inner value, while in the tagged form above it stays the
    // whole update. The member name gets the same folding, so {"toolCall": {...}} is a tool_call.
    payload = byName.begin()->second;
    if (payloadMembers) *payloadMembers = checked ? jsonFields::split(payload) : rawObjectFields(payload);
    return updateKind(byName.begin()->first);
  }
  return kNoKind;
}

}  // namespace

// The kind is a copy, but the payload is a view, so the text passed in must outlive the result.
std::pair<std::string, std::string_view> normalizeACPUpdate(std::string_view update) {
  std::string_view payload;
  const std::string& kind = normalizeUpdate(update, false, payload);
  return {kind, payload};
}

// ---- tool calls ----

std::string hermesToolNameFromTitle(const std::string& title, const std::string& kind) {
  // Agents put the tool in front of a colon in the title: "terminal: ls -la" gives "terminal" and
  // "write: a.txt" gives "write_file". The kind is consulted when there is no such prefix, which
  // includes a title that starts with the colon.
  if (title == "execute code") return "execute_code";
  size_t colon = title.find(':');
  if (colon == std::string::npos || colon == 0) {
    static const std::map<std::string, std::string, std::less<>> byKind = {
        {"edit", "write_file"}, {"read", "read_file"},       {"fetch", "web_search"},
        {"think", "thinking"},  {"search", "search_files"}, {"execute", "terminal"},
    };
    // A known kind beats the title: title "Edit a.txt" with kind "edit" gives "write_file". With
    // both empty the result is empty, and handleToolCallStart then uses the call's own name.
    if (auto it = byKind.find(kind); it != byKind.end()) return it->second;
    return title.empty() ? kind : title;
  }
  std::string prefix = TrimSpaceCopy(std::string_view(title).substr(0, colon));
  // Tested as a beginning, ahead of the exact lookup, so that a prefix with more words, such as
  // "patch (replace)", still gives "patch".
  if (prefix.starts_with("patch")) return "patch";
  static const std::map<std::string, std::string, std::less<>> byPrefix = {
      {"terminal", "terminal"},         {"read", "read_file"},         {"write", "write_file"},
      {"search", "search_files"},       {"web search", "web_search"},  {"extract", "web_extract"},
      {"delegate", "delegate_task"},    {"analyze image", "vision_analyze"},
  };
  // The lookup respects case, and a prefix not in the table is returned as it is: "Read: x" gives
  // "Read".
  if (auto it = byPrefix.find(prefix); it != byPrefix.end()) return it->second;
  return prefix;
}

bool acpToolCallStartCarriesInvocation(const std::string& toolName, std::string_view text) {
  if (toolName != "terminal") return false;
  // Trimming comes first, so a bare prompt "$ " shrinks to "$" and does not count, while "$ ls"
  // does.
  std::string_view t = TrimSpace(text);
  return t.size() >= 2 && t.starts_with("$ ");
}

std::optional<acpToolInput> parseToolArgsJSON(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  // With exceptions off, invalid JSON yields a discarded value, which is neither null nor an
  // object and so reaches the last line. Thus "$ ls" becomes {"text": "$ ls"}, as does valid JSON
  // of another type, such as "[1,2]", while "null" means no arguments.
  auto v = nlohmann::json::parse(t, nullptr, false);
  if (v.is_null()) return std::nullopt;
  if (v.is_object()) return v.get<acpToolInput>();
  return acpToolInput{{"text", std::string(t)}};
}

namespace {

// acpRawText; checked: raw was taken out of decoded text.
std::string rawText(std::string_view raw, bool checked) {
  if (acpRawIsEmpty(raw)) return "";
  // A string loses its quotes and escapes; other values keep their JSON text, so 42 stays "42".
  // Text that was not decoded before is validated first, and an invalid string is returned
  // unchanged.
  if (raw.front() == '"' && (checked || jsonValidStrict(raw))) return jsonUnquote(raw);
  return std::string(raw);
}

// acpToolOutputText; checked as above.
std::string toolOutputText(std::string_view raw, bool checked) {
  // MCP tools answer with a list of content blocks; its text is what the
  // call printed.
  if (!raw.empty() && raw.front() == '[') {
    // All or nothing: one block that is not text, or has a member of the wrong type, discards the
    // joined text, and the whole list is returned as JSON so that no output is lost.
    if (auto items = checked ? acpSplitList(raw) : acpDecodeList(raw); items && !items->empty()) {
      std::string joined;
      bool allText = true;
      for (std::string_view item : *items) {
        auto block = jsonFields::split(item);
        std::string type, text;
        if (!block || !acpReadText(*block, "type", type) || type != "text" || !acpReadText(*block, "text", text)) {
          allText = false;
          break;
        }
        // Empty blocks add no line: "a", "", "b" join to "a\nb".
        if (!joined.empty() && !text.empty()) joined += "\n";
        joined += text;
      }
      // May be empty when the blocks are; handleToolCallUpdate then goes on to its other sources
      // of output.
      if (allText) return joined;
    }
  }
  return rawText(raw, checked);
}

// extractACPToolCallText; checked: the items were taken out of decoded text.
std::string toolCallText(const std::vector<std::string_view>& items, bool checked) {
  std::string out;
  auto add = [&](std::string piece) {
    if (piece.empty()) return;
    if (out.empty()) {
      out = std::move(piece);
      return;
    }
    out += "\n";
    out += piece;
  };
  for (std::string_view raw : items) {
    auto item = checked ? jsonFields::split(raw) : rawObjectFields(raw);
    std::string type;
    // Unlike toolOutputText, an item that cannot be read is skipped and the rest still count.
    if (!item || !acpReadText(*item, "type", type)) continue;
    if (type == "diff") {
      std::string path, oldText, newText;
      if (!acpReadText(*item, "path", path) || !acpReadText(*item, "oldText", oldText) ||
          !acpReadText(*item, "newText", newText) || path.empty()) {
        continue;
      }
      // Sizes only: the texts themselves may be whole files.
      std::string piece = "--- " + path + "\n+++ " + path;
      // An empty or absent old text is taken as a new file. Going from 10 to 12 bytes in a.txt
      // gives "--- a.txt", "+++ a.txt" and "(edited: 10 → 12 bytes)" on three lines.
      if (!oldText.empty()) {
        piece += "\n(edited: " + std::to_string(oldText.size()) + " \u2192 " + std::to_string(newText.size()) +
                 " bytes)";
      } else {
        piece += "\n(new file, " + std::to_string(newText.size()) + " bytes)";
      }
      add(piece);
    } else if (type == "content") {
      std::optional<jsonFields> inner;
      std::string innerType, text;
      // The text sits one level down: {"type": "content", "content": {"type": "text", "text":
      // "hi"}} adds "hi".
      if (!readNested(*item, "content", inner) || !inner || !readTextBlock(*inner, innerType, text)) continue;
      if (innerType == "text") add(std::move(text));
    }
  }
  return out;
}

}  // namespace

std::string acpRawText(std::string_view raw) { return rawText(raw, false); }

std::string acpToolOutputText(std::string_view raw) { return toolOutputText(raw, false); }

std::string extractACPToolCallText(const std::vector<std::string_view>& items) { return toolCallText(items, false); }

// ---- the handler ----

void acpSessionUpdates::send(Message msg) {
  if (onMessage) onMessage(msg);
}

void acpSessionUpdates::handleNotification(const jsonFields& line) {
  std::string method = lenientText(line, "method");
  std::string_view params = acpRawMember(line, "params");
  // Called before the method is checked, so this callback also sees notifications that produce no
  // message.
  if (onNotification) onNotification(method, params);
  if (method != "session/update" && method != "session/notification") return;

  std::string_view update;
  // Everything below is taken out of the line the client decoded.
  if (auto p = jsonFields::split(params)) update = acpRawMember(*p, "update");
  if (acpRawIsEmpty(update)) return;

  std::optional<jsonFields> members;
  std::string_view payload;
  const std::string& kind = normalizeUpdate(update, true, payload, &members);
  // The filter is asked about unrecognized kinds too. A refusal ends the handling before
  // onActivity, so a refused update does not count as activity, whereas an accepted one of unknown
  // kind does.
  if (acceptNotification && !acceptNotification(kind)) return;
  if (onActivity) onActivity();
  if (kind == kAgentMessageChunk) {
    // members is unset when the payload is not an object; such an update is dropped.
    if (members) handleAgentMessage(*members, MessageText);
  } else if (kind == kAgentThoughtChunk) {
    if (members) handleAgentMessage(*members, MessageThinking);
  } else if (kind == kToolCall) {
    if (members) handleToolCallStart(*members);
  } else if (kind == kToolCallUpdate) {
    if (members) handleToolCallUpdate(*members);
  } else if (kind == kUsageUpdate) {
    // This handler and extractPromptResult take the raw payload and split it themselves, so they
    // do not depend on members.
    handleUsageUpdate(payload);
  } else if (kind == kTurnEnd) {
    extractPromptResult(payload);
  }
}

void acpSessionUpdates::handleAgentMessage(const jsonFields& payload, const MessageType& type) {
  const jsonFields* m = &payload;
  std::optional<jsonFields> content;
  if (!readNested(*m, "content", content) || !content) return;
  std::string blockType, text;
  // The block's type has to be readable but is not compared with anything; a non-empty text
  // decides whether a message is sent.
  if (!readTextBlock(*content, blockType, text) || text.empty()) return;
  send(Message{.Type = type, .Content = std::move(text)});
}

void acpSessionUpdates::handleToolCallStart(const jsonFields& payload) {
  const jsonFields* m = &payload;
  std::string callID, name, title, kind;
  std::optional<acpToolInput> input;
  std::vector<std::string_view> content;
  // One member of the wrong type drops the whole announcement, and the call is not tracked. If it
  // ends later, emitDeferredToolUse builds the report from the closing update.
  if (!acpReadText(*m, "toolCallId", callID) || !acpReadText(*m, "name", name) ||
      !acpReadText(*m, "title", title) || !acpReadText(*m, "kind", kind) || !readToolInput(*m, input) ||
      !acpReadList(*m, "content", content)) {
    return;
  }
  std::string toolName = hermesToolNameFromTitle(title, kind);
  if (toolName.empty()) toolName = name;
  // Agents may announce a call with an empty input first and repeat the
  // announcement with the real one under the same id: an empty input is no
  // input yet, and a repeat updates the call instead of starting another.
  if (input && input->empty()) input.reset();
  // The pointer refers to the record held in the map, so the changes below are what later updates
  // of this call will see.
  if (auto known = getPendingTool(callID)) {
    if (known->emitted) return;
    if (!toolName.empty()) known->toolName = toolName;
    if (input) {
      known->input = input;
      known->emitted = true;
      send(Message{.Type = MessageToolUse, .Tool = known->toolName, .CallID = callID, .Input = *input});
      return;
    }
    // Replaced only by a non-empty text, so a repeat without content does not erase what an
    // earlier announcement brought.
    if (std::string text = toolCallText(content, true); !text.empty()) known->argsText = std::move(text);
    return;
  }

  if (input) {
    // Tracked even though it is already reported: the emitted mark makes repeats and the final
    // update skip a second MessageToolUse.
    trackTool(callID, pendingToolCall{.toolName = toolName, .input = input, .emitted = true});
    send(Message{.Type = MessageToolUse, .Tool = toolName, .CallID = callID, .Input = *input});
    return;
  }
  std::string text = toolCallText(content, true);
  // With this flag the announcement is reported at once, even without an input. A terminal call
  // with the content "$ ls" carries {"text": "$ ls"}; other calls go out with an empty input.
  if (toolStartCarriesFinalInput) {
    std::optional<acpToolInput> carried;
    if (acpToolCallStartCarriesInvocation(toolName, text)) carried = parseToolArgsJSON(text);
    trackTool(callID, pendingToolCall{.toolName = toolName, .input = carried, .argsText = text, .emitted = true});
    send(Message{.Type = MessageToolUse, .Tool = toolName, .CallID = callID, .Input = carried.value_or(acpToolInput{})});
    return;
  }
  // The input is not known yet: report the call when it ends.
  trackTool(callID, pendingToolCall{.toolName = toolName, .argsText = text});
}

void acpSessionUpdates::handleToolCallUpdate(const jsonFields& payload) {
  const jsonFields* m = &payload;
  std::string callID, status, name, title, kind;
  std::optional<acpToolInput> updateInput;
  std::vector<std::string_view> content;
  if (!acpReadText(*m, "toolCallId", callID) || !acpReadText(*m, "status", status) ||
      !acpReadText(*m, "name", name) || !acpReadText(*m, "title", title) || !acpReadText(*m, "kind", kind) ||
      !readToolInput(*m, updateInput) || !acpReadList(*m, "content", content)) {
    return;
  }
  // The title matters here for a call without a record, where emitDeferredToolUse derives the tool
  // name from it.
  if (title.empty()) title = name;

  if (updateInput && updateInput->empty()) updateInput.reset();

  // Any other status, an empty one included, counts as progress: it can complete the record but
  // yields no result.
  if (status != "completed" && status != "failed") {
    auto record = getPendingTool(callID);
    if (!record || record->emitted) return;
    if (updateInput) {
      // The input arrived while the call runs: report the call now.
      record->input = updateInput;
      record->emitted = true;
      send(Message{.Type = MessageToolUse, .Tool = record->toolName, .CallID = callID, .Input = *updateInput});
      return;
    }
    if (std::string text = toolCallText(content, true); !text.empty()) record->argsText = std::move(text);
    return;
  }
  // Must come before the result is sent, so that the tool use precedes its result. Taking the
  // record out also frees the id for a new call.
  emitDeferredToolUse(takePendingTool(callID), callID, title, kind, updateInput);
  std::string output = toolOutputText(acpRawMember(*m, "rawOutput"), true);
  // Each source is tried when the one before gave no text: "rawOutput", then "output", then the
  // content items.
  if (output.empty()) output = rawText(acpRawMember(*m, "output"), true);
  if (output.empty()) output = toolCallText(content, true);
  send(Message{.Type = MessageToolResult, .CallID = callID, .Output = std::move(output), .Status = status});
}

void acpSessionUpdates::emitDeferredToolUse(const std::shared_ptr<pendingToolCall>& record, const std::string& callID,
                                            const std::string& title, const std::string& kind,
                                            const std::optional<acpToolInput>& updateInput) {
  std::string toolName;
  std::optional<acpToolInput> input;
  if (record) {
    if (record->emitted) return;
    toolName = record->toolName;
    if (record->input) {
      input = record->input;
    } else if (updateInput) {
      input = updateInput;
    } else {
      // Last resort is the text of the announcements: a JSON object becomes the arguments, other
      // text is wrapped under "text", and blank text leaves no input.
      input = parseToolArgsJSON(record->argsText);
    }
  } else {
    // The start was never seen, or the call already ended once.
    toolName = hermesToolNameFromTitle(title, kind);
    input = updateInput;
  }
  // When no source gave an input, the message carries an empty one and the call is still reported.
  send(Message{.Type = MessageToolUse, .Tool = toolName, .CallID = callID, .Input = input.value_or(acpToolInput{})});
}

void acpSessionUpdates::handleUsageUpdate(std::string_view payload) {
  auto m = rawObjectFields(payload);
  if (!m) return;
  mergeUsage(parseACPTokenUsageSnapshot(acpRawMember(*m, "usage")));
}

void acpSessionUpdates::extractPromptResult(std::string_view raw) {
  auto m = rawObjectFields(raw);
  if (!m) return;
  hermesPromptResult result;
  // A stopReason of the wrong type means no result at all: onPromptDone is not called.
  if (!acpReadText(*m, "stopReason", result.stopReason)) return;
  std::string_view meta = acpRawMember(*m, "_meta");
  result.modelID = parseACPModelIDFromMeta(meta);
  acpUsageSnapshot primary;
  if (std::string_view u = acpRawMember(*m, "usage"); !acpRawIsEmpty(u)) primary = parseACPTokenUsageSnapshot(u);
  // The usage member takes precedence, with the figures under "_meta" as its fallback. They go
  // into this result and are not merged into the running total.
  result.usage = primary.withFallback(parseACPTokenUsageSnapshotFromMeta(meta));
  if (onPromptDone) onPromptDone(result);
}

void acpSessionUpdates::mergeUsage(const acpUsageSnapshot& snapshot) {
  // usageMu guards the total against a concurrent accumulatedUsage.
  std::lock_guard lock(usageMu);
  usage.merge(snapshot);
}

TokenUsage acpSessionUpdates::accumulatedUsage() const {
  std::lock_guard lock(usageMu);
  // Returned by value: the copy is made before the lock is released, so the caller holds a
  // consistent snapshot.
  return static_cast<const TokenUsage&>(usage);
}

void acpSessionUpdates::trackTool(const std::string& callID, pendingToolCall record) {
  auto rec = std::make_shared<pendingToolCall>(std::move(record));
  std::lock_guard lock(toolMu);
  // An entry with the same id is replaced, not kept.
  pendingTools.insert_or_assign(callID, std::move(rec));
}

std::shared_ptr<pendingToolCall> acpSessionUpdates::getPendingTool(const std::string& callID) {
  std::lock_guard lock(toolMu);
  auto it = pendingTools.find(callID);
  // Sharing ownership keeps the record alive for the caller after the lock is released, even if
  // takePendingTool removes it meanwhile.
  return it == pendingTools.end() ? nullptr : it->second;
}

std::shared_ptr<pendingToolCall> acpSessionUpdates::takePendingTool(const std::string& callID) {
  // One lock spans the lookup and the removal, so two callers cannot both receive the same record.
  std::lock_guard lock(toolMu);
  auto it = pendingTools.find(callID);
  if (it == pendingTools.end()) return nullptr;
  auto rec = std::move(it->second);
  pendingTools.erase(it);
  return rec;
}

// ---- answers of the session requests ----

std::string parseACPModelIDFromMeta(std::string_view raw) {
  if (acpRawIsEmpty(raw)) return "";
  auto m = rawObjectFields(raw);
  std::string camel, snake;
  // Both spellings must be readable, even if just one is used. A blank "modelId" gives way to
  // "model_id".
  if (!m || !acpReadText(*m, "modelId", camel) || !acpReadText(*m, "model_id", snake)) return "";
  std::string id = TrimSpaceCopy(camel);
  return id.empty() ? TrimSpaceCopy(snake) : id;
}

std::string extractACPSessionID(std::string_view raw) {
  auto m = rawObjectFields(raw);
  std::string id;
  if (!m || !acpReadText(*m, "sessionId", id)) return "";
  // Returned untrimmed, unlike the id from extractACPProvenanceSessionID.
  return id;
}

std::vector<std::string> extractACPAuthMethods(std::string_view raw) {
  auto m = rawObjectFields(raw);
  std::vector<std::string_view> entries;
  if (!m || !acpReadList(*m, "authMethods", entries)) return {};
  std::vector<std::string> ids;
  for (std::string_view e : entries) {
    std::string id;
    if (!acpRawIsEmpty(e)) {
      auto entry = rawObjectFields(e);
      // One malformed entry empties the whole answer, while null entries and blank ids are merely
      // left out: [{"id": "a"}, null, {"id": " b "}] gives "a" and "b".
      if (!entry || !acpReadText(*entry, "id", id)) return {};
    }
    if (std::string t = TrimSpaceCopy(id); !t.empty()) ids.push_back(std::move(t));
  }
  return ids;
}

std::string extractACPAgentVersion(std::string_view raw) {
  auto m = rawObjectFields(raw);
  if (!m) return "";
  std::optional<jsonFields> info;
  if (!readNested(*m, "agentInfo", info) || !info) return "";
  std::string version;
  if (!acpReadText(*info, "version", version)) return "";
  return version;
}

std::string extractACPCurrentModelID(std::string_view raw) {
  auto m = rawObjectFields(raw);
  if (!m) return "";
  std::optional<jsonFields> models;
  std::string nestedCamel, nestedSnake, camel, snake;
  if (!readNested(*m, "models", models) || !acpReadText(*m, "currentModelId", camel) ||
      !acpReadText(*m, "current_model_id", snake)) {
    return "";
  }
  if (models && (!acpReadText(*models, "currentModelId", nestedCamel) ||
                 !acpReadText(*models, "current_model_id", nestedSnake))) {
    return "";
  }
  // The nested "models" object goes before the top level, and camel case before snake case within
  // each. Blank values are passed over.
  for (const std::string* c : {&nestedCamel, &nestedSnake, &camel, &snake}) {
    if (std::string t = TrimSpaceCopy(*c); !t.empty()) return t;
  }
  return "";
}

std::pair<std::string, std::string> splitACPModelID(std::string_view id) {
  std::string t = TrimSpaceCopy(id);
  size_t colon = t.find(':');
  // Only the first colon splits: "p:m:x" gives "p" and "m:x". Without a provider the whole text is
  // the model, so ":m" stays ":m".
  if (colon == std::string::npos || colon == 0) return {"", t};
  return {t.substr(0, colon), t.substr(colon + 1)};
}

bool acpModelIDsEquivalent(std::string_view wanted, std::string_view actual) {
  if (TrimSpace(wanted).empty() || TrimSpace(actual).empty()) return false;
  auto [wantProvider, wantModel] = splitACPModelID(wanted);
  auto [gotProvider, gotModel] = splitACPModelID(actual);
  if (!EqualFold(wantModel, gotModel)) return false;
  // The comparison is one-sided: wanted "m" accepts actual "p:m", but wanted "p:m" does not accept
  // "m". Swapping the arguments changes the answer.
  return wantProvider.empty() || EqualFold(wantProvider, gotProvider);
}

std::string extractACPProvenanceSessionID(std::string_view raw) {
  std::optional<jsonFields> level = rawObjectFields(raw);
  // Descends one object per name. A missing level leaves level unset, which the next pass or the
  // check after the loop turns into an empty id.
  for (std::string_view name : {"_meta", "hermes", "sessionProvenance"}) {
    if (!level) return "";
    std::optional<jsonFields> next;
    if (!readNested(*level, name, next)) return "";
    level = std::move(next);
  }
  std::string id;
  if (!level || !acpReadText(*level, "acpSessionId", id)) return "";
  return TrimSpaceCopy(id);
}

std::pair<std::string, bool> resolveHermesResumedSessionID(const std::string& requested, std::string_view raw) {
  std::string id = extractACPSessionID(raw);
  if (id.empty()) id = extractACPProvenanceSessionID(raw);
  // An answer that names no session is taken to mean the requested one was resumed. Otherwise the
  // flag tells whether the ids agree: requested "s1" answered by "s2" gives {"s2", false}.
  if (id.empty()) return {requested, true};
  return {id, id == requested};
}

}  // namespace kelm::agent
