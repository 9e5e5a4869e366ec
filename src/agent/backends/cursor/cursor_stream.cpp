/*
 * Turns the standard output of cursor-agent into messages, output text, usage and counters, one
 * line at a time. A line is trimmed and freed of a relay prefix, decoded into an event whose raw
 * members are views into that text, and then dispatched on its type. Assistant blocks and tool
 * messages go through the run's background tools, while other messages go straight to the queue
 * and are counted when it drops them. The result event is terminal: it closes the tools, settles
 * the outcome and cancels the run, and handleLine ignores what follows.
 */
#include "agent/backends/cursor/cursor_stream.h"

#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>

#include "agent/stream/json_fields.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

// The first non-zero of the given keys' values; every key must hold an
// integer (or be absent or null).
bool firstNonZeroInt64(const jsonFields& f, std::initializer_list<std::string_view> keys, int64_t& out) {
  // Zero doubles as "nothing chosen yet", so an explicit 0 never hides a later spelling:
  // input_tokens 0 with inputTokens 12 gives 12.
  int64_t chosen = 0;
  for (std::string_view key : keys) {
    int64_t v = 0;
    // The loop goes on after a value is chosen, so a later spelling of the wrong type still fails
    // the whole read.
    if (!jsonReadInt64Field(f, key, v)) return false;
    if (chosen == 0) chosen = v;
  }
  out = chosen;
  return true;
}

// The members of an object keyed by their unescaped names (the last of a
// repeated name wins); nullopt when raw is not an object.
std::optional<std::map<std::string, std::string_view>> rawObject(std::string_view raw) {
  if (jsonKindOf(raw) != jsonKind::object) return std::nullopt;
  auto f = jsonFields::split(raw);
  if (!f) return std::nullopt;
  std::map<std::string, std::string_view> out;
  for (const auto& m : f->members()) {
    std::string key = m.escaped ? jsonUnquote("\"" + std::string(m.key) + "\"") : std::string(m.key);
    // The values stay views into raw, so the map must not outlive that text.
    out[std::move(key)] = m.value;
  }
  return out;
}

// A raw value read as an object of arguments; nullopt when it is missing or
// not an object.
std::optional<std::map<std::string, nlohmann::json>> objectInput(std::string_view raw) {
  auto obj = decodeJSONObject(raw);
  if (!obj) return std::nullopt;
  std::map<std::string, nlohmann::json> out;
  for (auto& [k, v] : obj->items()) out.emplace(k, std::move(v));
  return out;
}

// Plain ASCII ranges keep the answer independent of the locale, and a byte of a multi-byte
// character falls in none of them.
bool isTypeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Adds rather than assigns, so that several steps under one model sum up: inputs of 10 and 20 give
// 30.
void addTokens(TokenUsage& to, int64_t in, int64_t out, int64_t cacheRead, int64_t cacheWrite) {
  to.InputTokens += in;
  to.OutputTokens += out;
  to.CacheReadTokens += cacheRead;
  to.CacheWriteTokens += cacheWrite;
}

}  // namespace

bool decodeCursorUsage(std::string_view raw, std::optional<cursorUsage>& out) {
  switch (jsonKindOf(raw)) {
    case jsonKind::absent:
    // Missing and null usage are a success without a value, so an event without usage still
    // decodes.
    case jsonKind::null:
      return true;
    case jsonKind::object:
      break;
    default:
      return false;
  }
  auto f = jsonFields::split(raw);
  if (!f) return false;
  // The counts are gathered in a local, so out changes only once each of them has been read.
  cursorUsage u;
  // The order of the keys is their precedence: cacheReadTokens 3 beside cache_read_input_tokens 4
  // gives 3. The two are not added.
  if (!firstNonZeroInt64(*f, {"input_tokens", "inputTokens"}, u.InputTokens) ||
      !firstNonZeroInt64(*f, {"output_tokens", "outputTokens"}, u.OutputTokens) ||
      !firstNonZeroInt64(*f,
                         {"cached_input_tokens", "cachedInputTokens", "cacheReadTokens", "cache_read_input_tokens",
                          "cacheReadInputTokens"},
                         u.CacheReadInputTokens) ||
      !firstNonZeroInt64(*f, {"cacheWriteTokens", "cache_creation_input_tokens", "cacheCreationInputTokens"},
                         u.CacheWriteInputTokens)) {
    return false;
  }
  out = u;
  return true;
}

bool decodeCursorStreamEvent(std::string_view line, cursorStreamEvent& out) {
  auto f = jsonFields::decode(line);
  if (!f) return false;
  // These four are taken raw, without a check of their shape. An odd "part" or "message" therefore
  // does not fail the event; the handler that needs it decides.
  jsonReadRawField(*f, "message", out.Message);
  jsonReadRawField(*f, "tool_call", out.ToolCall);
  jsonReadRawField(*f, "parameters", out.Parameters);
  jsonReadRawField(*f, "part", out.Part);
  // The chain stops at the first member of a wrong type and leaves out partly filled. On false the
  // caller must discard the event, as handleLine does with its local one.
  return jsonReadTextField(*f, "type", out.Type) && jsonReadTextField(*f, "subtype", out.Subtype) &&
         jsonReadTextField(*f, "session_id", out.SessionID) && jsonReadTextField(*f, "model", out.Model) &&
         jsonReadTextField(*f, "text", out.Text) && jsonReadTextField(*f, "call_id", out.CallID) &&
         jsonReadTextField(*f, "tool_name", out.ToolName) && jsonReadTextField(*f, "tool_id", out.ToolID) &&
         jsonReadTextField(*f, "output", out.Output) && jsonReadTextField(*f, "result", out.ResultText) &&
         jsonReadField(*f, "is_error", [&](std::string_view r) { return jsonReadBool(r, out.IsError); }) &&
         jsonReadInt64Field(*f, "inputTokens", out.InputTokens) && jsonReadInt64Field(*f, "outputTokens", out.OutputTokens) &&
         jsonReadInt64Field(*f, "cacheReadTokens", out.CacheReadTokens) &&
         jsonReadInt64Field(*f, "cacheWriteTokens", out.CacheWriteTokens) &&
         jsonReadField(*f, "usage", [&](std::string_view r) { return decodeCursorUsage(r, out.Usage); }) &&
         jsonReadTextField(*f, "error", out.ErrorMsg) && jsonReadTextField(*f, "detail", out.Detail);
}

std::string cursorStreamEvent::readSessionID() const { return std::string(TrimSpace(SessionID)); }

bool cursorStreamEvent::hasResultUsage() const {
  // A "usage" object of zeros counts too, in step with accumulateResultUsage, which makes an entry
  // for it.
  return Usage.has_value() || InputTokens != 0 || OutputTokens != 0 || CacheReadTokens != 0 || CacheWriteTokens != 0;
}

std::string normalizeCursorStreamLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return {};
  // Built on first use and shared by later calls. The anchor matters: a JSON line starts with a
  // brace, so the word "stdout" inside it is left alone.
  static const re2::RE2 prefix(R"(^(?i)(stdout|stderr)\s*[:=]?\s*)");
  re2::StringPiece input(line.data(), line.size());
  // Consume moves input past the match. It runs once, so "stdout: stderr: {}" keeps its second
  // prefix.
  if (re2::RE2::Consume(&input, prefix)) line = TrimSpace(std::string_view(input.data(), input.size()));
  return std::string(line);
}

std::string observedCursorEventType(std::string_view type) {
  type = TrimSpace(type);
  if (type.empty()) return "unknown";
  // The size is in bytes and is tested first, so an overlong type is refused without scanning it.
  if (type.size() > 64 || !std::all_of(type.begin(), type.end(), isTypeChar)) return "invalid";
  return std::string(type);
}

bool cursorNonTranscriptEventType(std::string_view type) {
  type = TrimSpace(type);
  return type == "user" || type == "connection" || type == "retry";
}

std::string cursorErrorText(const cursorStreamEvent& event) {
  // The order is the precedence. When all three are empty the callers differ: an "error" event
  // still sends a message, a "system" error sends none.
  for (const std::string* s : {&event.ErrorMsg, &event.Detail, &event.ResultText}) {
    if (!s->empty()) return *s;
  }
  return {};
}

void cursorUnhandledTypeTally::observe(std::string_view type) {
  // Counts each observed event, whichever name it lands under, so count equals the sum of the
  // map's values.
  ++count;
  std::string name = observedCursorEventType(type);
  // Only a new name is turned away once 16 are held; known names keep counting under themselves.
  // The parentheses cannot occur in an observed type, so this key never mixes with a real one.
  if (!names.contains(name) && names.size() >= kMaxNames) name = "(overflow)";
  ++names[name];
}

std::string cursorUnhandledTypeTally::summary() const {
  std::string s;
  for (const auto& [name, n] : names) {
    if (!s.empty()) s += ",";
    s += name + "=" + std::to_string(n);
  }
  return s;
}

std::optional<std::string> cursorThinkingStream::delta(std::string_view text) {
  // An empty delta returns before the flags change, so it neither opens a block nor uses up the
  // separator.
  if (text.empty()) return std::nullopt;
  std::string out;
  // sent is never reset while open falls with each completed block. "A", completed, "C" gives "A"
  // and "\n\nC", whereas "A", "B" in one block get no separator.
  if (!open && sent) out = "\n\n";
  out += text;
  open = true;
  sent = true;
  return out;
}

std::string cursorCallID(std::string_view text) {
  text = TrimSpace(text);
  // Trimming first keeps a leading line feed from cutting the id to nothing; trimming again drops
  // blanks before the cut. "  c1 \n second" becomes "c1".
  if (auto lf = text.find('\n'); lf != std::string_view::npos) text = TrimSpace(text.substr(0, lf));
  return std::string(text);
}

std::string cursorToolPayloadKey(const std::map<std::string, std::string_view>& payload) {
  static constexpr std::string_view kSuffix = "ToolCall";
  // The map is in byte order: the first match is the one.
  for (const auto& [key, raw] : payload) {
    // The suffix has 8 bytes, so asking for 9 leaves at least one byte for the tool's name and
    // passes over a bare "ToolCall".
    if (key.size() >= 9 && key.ends_with(kSuffix)) return key;
  }
  return {};
}

bool cursorResultReportsBackground(std::string_view rawResult) {
  if (jsonKindOf(rawResult) != jsonKind::object) return false;
  auto f = jsonFields::split(rawResult);
  bool background = false;
  if (!f || !jsonReadField(*f, "isBackground", [&](std::string_view r) { return jsonReadBool(r, background); })) {
    return false;
  }
  return background;
}

namespace {

// {"success": {"pid": integer}}; 0 when the result does not read that way.
int64_t cursorBackgroundPID(std::string_view rawResult) {
  if (jsonKindOf(rawResult) != jsonKind::object) return 0;
  auto f = jsonFields::split(rawResult);
  if (!f) return 0;
  std::string_view success = f->get("success");
  switch (jsonKindOf(success)) {
    case jsonKind::absent:
    case jsonKind::null:
      return 0;
    case jsonKind::object:
      break;
    default:
      return 0;
  }
  auto s = jsonFields::split(success);
  int64_t pid = 0;
  // A quoted pid such as "1" is no integer and gives 0. The call is still marked as background by
  // then.
  if (!s || !jsonReadInt64Field(*s, "pid", pid)) return 0;
  return pid;
}

}  // namespace

// Reads from the outside in, and each step that fails returns what has been found so far. A call
// can therefore have an id but no name, or a name but neither input nor result.
cursorToolCall parseCursorToolCall(const cursorStreamEvent& event) {
  cursorToolCall call;
  call.CallID = cursorCallID(event.CallID);
  auto payload = rawObject(event.ToolCall);
  if (!payload) return call;
  if (call.CallID.empty()) {
    // Only a fallback: the event's own call_id wins when it is not blank. The kind is checked
    // first because jsonUnquote is meant for a JSON string.
    if (auto it = payload->find("toolCallId"); it != payload->end() && jsonKindOf(it->second) == jsonKind::string) {
      call.CallID = cursorCallID(jsonUnquote(it->second));
    }
  }
  const std::string key = cursorToolPayloadKey(*payload);
  if (key.empty()) return call;
  // The key itself names the tool: "shellToolCall" has 13 bytes, and cutting 8 leaves "shell".
  call.Name = key.substr(0, key.size() - std::string_view("ToolCall").size());

  // The call member: {"args": object, "result": any}. When it does not read
  // that way, neither is taken.
  std::string_view member = payload->at(key);
  const jsonKind kind = jsonKindOf(member);
  if (kind == jsonKind::object) {
    auto f = jsonFields::split(member);
    std::string_view args;
    std::string_view result;
    jsonReadRawField(*f, "args", args);
    jsonReadRawField(*f, "result", result);
    const jsonKind argsKind = jsonKindOf(args);
    // Missing or null args are acceptable and leave Input unset, while the result is still taken.
    // With args of another type, such as "ls", both are dropped.
    if (argsKind == jsonKind::absent || argsKind == jsonKind::null || argsKind == jsonKind::object) {
      call.Input = objectInput(args);
      // Copied into an owned string, since the view would end with the decoded line.
      call.Result = std::string(result);
    }
  }
  // Relies on Result being filled above. A call whose args were refused has an empty Result and so
  // never counts as background.
  if (call.Name == "shell" && !call.Result.empty()) {
    call.Background = cursorResultReportsBackground(call.Result);
    if (call.Background) call.PID = cursorBackgroundPID(call.Result);
  }
  return call;
}

std::string cursorUsageModel(std::string_view eventModel, std::string_view runModel) {
  eventModel = TrimSpace(eventModel);
  if (!eventModel.empty()) return std::string(eventModel);
  // Taken as it stands; unlike the event's model it is not trimmed here, so it has to arrive
  // trimmed.
  if (!runModel.empty()) return std::string(runModel);
  return "cursor";
}

void accumulateResultUsage(usageMap& usage, const cursorStreamEvent& e, std::string_view runModel) {
  const std::string model = cursorUsageModel(e.Model, runModel);
  // The two sources are alternatives and are never summed: inputTokens 7 beside a usage of 100
  // counts 7. usage[model] is touched only inside the branches because the lookup itself creates
  // an entry.
  if (e.InputTokens != 0 || e.OutputTokens != 0 || e.CacheReadTokens != 0 || e.CacheWriteTokens != 0) {
    addTokens(usage[model], e.InputTokens, e.OutputTokens, e.CacheReadTokens, e.CacheWriteTokens);
  } else if (e.Usage) {
    addTokens(usage[model], e.Usage->InputTokens, e.Usage->OutputTokens, e.Usage->CacheReadInputTokens,
              e.Usage->CacheWriteInputTokens);
  }
}

namespace {

// The strings are owned so that they can be moved into messages, but Input is a view into the raw
// message and must be read while that text lives.
struct cursorContentBlock {
  std::string Type;
  std::string Text;
  std::string ID;
  std::string Name;
  std::string_view Input;
};

// The "content" of an assistant message; nullopt when the message does not
// decode (the other members are read for their types only).
std::optional<std::vector<cursorContentBlock>> decodeCursorAssistantContent(std::string_view raw) {
  switch (jsonKindOf(raw)) {
    // A null message is valid and has no blocks, unlike a missing one or one of another type.
    case jsonKind::null:
      return std::vector<cursorContentBlock>{};
    case jsonKind::object:
      break;
    default:
      return std::nullopt;
  }
  auto f = jsonFields::split(raw);
  if (!f) return std::nullopt;
  std::string model;
  std::optional<cursorUsage> usage;
  if (!jsonReadTextField(*f, "model", model) ||
      !jsonReadField(*f, "usage", [&](std::string_view r) { return decodeCursorUsage(r, usage); })) {
    return std::nullopt;
  }
  std::vector<cursorContentBlock> blocks;
  bool ok = jsonReadField(*f, "content", [&](std::string_view r) {
    if (jsonKindOf(r) == jsonKind::null) {
      blocks.clear();
      return true;
    }
    auto items = jsonSplitList(r);
    if (!items) return false;
    blocks.clear();
    for (std::string_view item : *items) {
      cursorContentBlock b;
      // A null item still yields a block with an empty Type, which handleCursorAssistant passes
      // over.
      if (jsonKindOf(item) != jsonKind::null) {
        auto bf = jsonFields::split(item);
        if (!bf || !jsonReadTextField(*bf, "type", b.Type) || !jsonReadTextField(*bf, "text", b.Text) || !jsonReadTextField(*bf, "id", b.ID) ||
            !jsonReadTextField(*bf, "name", b.Name)) {
          // One unreadable block rejects the whole list, so the handler never sends part of such a
          // message.
          return false;
        }
        jsonReadRawField(*bf, "input", b.Input);
      }
      blocks.push_back(std::move(b));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return blocks;
}

}  // namespace

int64_t handleCursorAssistant(const cursorStreamEvent& event, const std::function<void(Message)>& send,
                              std::string& output) {
  if (event.Message.empty()) return 0;
  auto blocks = decodeCursorAssistantContent(event.Message);
  if (!blocks) return 0;
  int64_t bytes = 0;
  for (auto& b : *blocks) {
    if (b.Type == "text" || b.Type == "output_text") {
      if (b.Text.empty()) continue;
      output += b.Text;
      // The size has to be taken before the text is moved into the message on the next line.
      bytes += static_cast<int64_t>(b.Text.size());
      send(Message{.Type = MessageText, .Content = std::move(b.Text)});
    } else if (b.Type == "thinking") {
      if (b.Text.empty()) continue;
      // Thinking text is sent but is neither part of the output nor of the returned byte count.
      send(Message{.Type = MessageThinking, .Content = std::move(b.Text)});
    } else if (b.Type == "tool_use") {
      Message m{.Type = MessageToolUse, .Tool = std::move(b.Name), .CallID = std::move(b.ID)};
      if (auto input = objectInput(b.Input)) m.Input = std::move(*input);
      send(std::move(m));
    }
  }
  return bytes;
}

// A message that finds the queue full is lost and adds to dropped.
void cursorStreamState::direct(Message m) { trySend(*messages_, std::move(m), &dropped); }

void cursorStreamState::handleLine(std::string_view line) {
  if (sawResult) return;
  // This string must outlive event, whose raw members point into it; both last until handleEvent
  // returns.
  const std::string text = normalizeCursorStreamLine(line);
  if (text.empty()) return;
  cursorStreamEvent event;
  // An undecodable line changes this counter only; the last event type and the session id stay as
  // they were.
  if (!decodeCursorStreamEvent(text, event)) {
    ++invalidEventCount;
    return;
  }
  // Stores the checked name for reporting, while handleEvent compares the type exactly as it was
  // received.
  lastEventType = observedCursorEventType(event.Type);
  ++eventCount;
  // An empty id never erases an earlier one: " s1 " followed by "" leaves "s1".
  if (std::string id = event.readSessionID(); !id.empty()) sessionID = std::move(id);
  handleEvent(event);
}

// Unknown types go to the tally, and unknown subtypes of "thinking" and "tool_call" to
// unhandledSubtypeCount. Unknown "system" subtypes are passed over without a count.
void cursorStreamState::handleEvent(const cursorStreamEvent& e) {
  const std::string& type = e.Type;
  const std::string& sub = e.Subtype;
  if (type == "text") {
    if (e.Part.empty()) return;
    auto f = jsonKindOf(e.Part) == jsonKind::object ? jsonFields::split(e.Part) : std::nullopt;
    std::string text;
    // The event has already been counted, so a part that cannot be read adds no text and is not
    // counted as invalid.
    if (!f || !jsonReadTextField(*f, "text", text) || text.empty()) return;
    output += text;
    textBytes += static_cast<int64_t>(text.size());
    direct(Message{.Type = MessageText, .Content = std::move(text)});
  } else if (type == "assistant") {
    ++assistantEventCount;
    textBytes += handleCursorAssistant(e, [this](Message m) { tools_.Send(std::move(m)); }, output);
  } else if (type == "thinking") {
    if (sub == "delta") {
      if (auto text = thinking.delta(e.Text)) direct(Message{.Type = MessageThinking, .Content = std::move(*text)});
    } else if (sub == "completed") {
      thinking.complete();
    } else {
      ++unhandledSubtypeCount;
    }
  } else if (type == "tool_use") {
    Message m{.Type = MessageToolUse, .Tool = e.ToolName, .CallID = e.ToolID};
    if (auto input = objectInput(e.Parameters)) m.Input = std::move(*input);
    tools_.Send(std::move(m));
    ++toolUseCount;
  } else if (type == "tool_call") {
    if (sub == "started") {
      cursorToolCall call = parseCursorToolCall(e);
      Message m{.Type = MessageToolUse, .Tool = call.Name, .CallID = call.CallID};
      if (call.Input) m.Input = std::move(*call.Input);
      tools_.Send(std::move(m));
      ++toolUseCount;
    } else if (sub == "completed") {
      cursorToolCall call = parseCursorToolCall(e);
      // A background shell's result waits until the shell has ended.
      if (call.Background) {
        tools_.Add(call);
      } else {
        tools_.SendResult(call);
      }
    } else {
      ++unhandledSubtypeCount;
    }
  } else if (type == "tool_result") {
    tools_.Send(Message{.Type = MessageToolResult, .CallID = e.ToolID, .Output = e.Output});
  } else if (type == "step_finish") {
    if (e.Part.empty()) return;
    // Each count is read on its own: one that cannot be read is 0.
    int64_t in = 0, out = 0, cacheRead = 0;
    if (auto part = jsonKindOf(e.Part) == jsonKind::object ? jsonFields::split(e.Part) : std::nullopt) {
      std::string_view tokens = part->get("tokens");
      if (auto t = jsonKindOf(tokens) == jsonKind::object ? jsonFields::split(tokens) : std::nullopt) {
        // A failed read is reset explicitly. Input "x", output 1 and cache read 1.5 add 0, 1 and
        // 0.
        if (!jsonReadInt64Field(*t, "input", in)) in = 0;
        if (!jsonReadInt64Field(*t, "output", out)) out = 0;
        std::string_view cache = t->get("cache");
        if (auto c = jsonKindOf(cache) == jsonKind::object ? jsonFields::split(cache) : std::nullopt) {
          if (!jsonReadInt64Field(*c, "read", cacheRead)) cacheRead = 0;
        }
      }
    }
    // Runs even when no tokens were found, which still gives the model an entry of zeros. No
    // cache-write count is read from a step, hence the fixed 0.
    addTokens(stepUsage[cursorUsageModel(e.Model, runModel)], in, out, cacheRead, 0);
  } else if (type == "error") {
    std::string text = cursorErrorText(e);
    // Copied before the move below. An error without text keeps the earlier lastError but still
    // sends its empty message.
    if (!text.empty()) lastError = text;
    direct(Message{.Type = MessageError, .Content = std::move(text)});
  } else if (type == "system") {
    if (sub == "task_notification") {
      tools_.Reap();
    } else if (sub == "init") {
      direct(Message{.Type = MessageStatus, .Status = "running"});
    } else if (sub == "error") {
      std::string text = cursorErrorText(e);
      if (text.empty()) return;
      lastError = text;
      direct(Message{.Type = MessageError, .Content = std::move(text)});
    }
  } else if (type == "result") {
    terminalResult(e);
  } else if (!cursorNonTranscriptEventType(type)) {
    unhandled.observe(type);
  }
}

void cursorStreamState::terminalResult(const cursorStreamEvent& e) {
  // The tools learn of the terminal result before they are closed.
  tools_.ObserveTerminal();
  tools_.Close();
  sawResult = true;
  // Either sign is enough: subtype "error" fails the run even when is_error is false.
  resultIsError = e.IsError || e.Subtype == "error";
  if (resultIsError) {
    resultStatus = ResultFailed;
    resultError = cursorErrorText(e);
  } else {
    resultStatus = ResultCompleted;
  }
  // Bytes, not characters: a single emoji of four UTF-8 bytes counts 4.
  resultBytes = static_cast<int64_t>(e.ResultText.size());
  // The result text is a fallback for a run that streamed none. If "T" was already sent, a result
  // "T" is not sent again. textBytes stays unchanged here.
  if (!e.ResultText.empty() && output.empty()) {
    output = e.ResultText;
    direct(Message{.Type = MessageText, .Content = e.ResultText});
  }
  accumulateResultUsage(resultUsage, e, runModel);
  resultHadUsage = e.hasResultUsage();
  // cursor-agent is not left to exit by itself: ending the run context ends
  // its tree, whatever it would still print.
  if (cancelRun_) cancelRun_();
}

}  // namespace kelm::agent
