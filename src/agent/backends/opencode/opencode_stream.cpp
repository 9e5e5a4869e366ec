/*
 * Turns the JSON lines printed by an opencode-family program into messages on a channel and one
 * accumulated result. A line is decoded completely into an event record before the stream state
 * changes, so a badly typed field discards the whole line. Accepted events add to the output and
 * usage and move a small set of step flags. After the last line, finish reads those flags to judge
 * whether the turn really ended, and a failure found earlier outranks its checks. The dialect
 * decides which fields are decoded, which checks apply and which name the texts carry.
 */
#include "agent/backends/opencode/opencode_stream.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/stream/claude_stream_json.h"  // decodeJSONObject
#include "agent/stream/json_fields.h"
#include "base/json.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

// A member that must be an object (or null/absent, which leaves it absent).
// False when it is of another type.
bool opencodeReadObject(const jsonFields& f, std::string_view name, std::optional<jsonFields>& out) {
  return jsonReadField(f, name, [&](std::string_view raw) {
    switch (jsonKindOf(raw)) {
      case jsonKind::null:
        out.reset();
        return true;
      case jsonKind::object:
        out = jsonFields::split(raw);
        // An object that can't be split counts as a failed read, just like a value of the wrong
        // type.
        return out.has_value();
      default:
        return false;
    }
  });
}

struct opencodeCacheTokens {
  int64_t Read = 0, Write = 0;
};
struct opencodeTokens {
  int64_t Input = 0, Output = 0, Reasoning = 0, Total = 0;
  std::optional<opencodeCacheTokens> Cache;
};
// Input and Output are views of raw JSON and not copies, so the record may be used only while the
// line it was decoded from is alive.
struct opencodeToolState {
  std::string Status;
  std::string_view Input;
  std::string_view Output;
  std::string Error;
};
struct opencodeEventPart {
  std::string Text, Tool, CallID, Reason;
  std::optional<opencodeToolState> State;
  std::optional<bool> ProviderExecuted;  // absent without metadata
  std::optional<opencodeTokens> Tokens;
  double Cost = 0;
};
struct opencodeEvent {
  std::string Type;
  std::string SessionID;
  opencodeEventPart Part;
  bool hasError = false;
  std::string ErrorName, ErrorMessage;
};

// With minimal set, Reasoning and Total are not looked at and stay 0, so a dialect that prints
// them in another form doesn't lose the line.
bool decodeTokens(const jsonFields& f, opencodeTokens& t, bool minimal) {
  std::optional<jsonFields> cache;
  if (!jsonReadInt64Field(f, "input", t.Input) || !jsonReadInt64Field(f, "output", t.Output) || !opencodeReadObject(f, "cache", cache)) {
    return false;
  }
  if (!minimal && (!jsonReadInt64Field(f, "reasoning", t.Reasoning) || !jsonReadInt64Field(f, "total", t.Total))) return false;
  if (cache) {
    opencodeCacheTokens c;
    if (!jsonReadInt64Field(*cache, "read", c.Read) || !jsonReadInt64Field(*cache, "write", c.Write)) return false;
    t.Cache = c;
  }
  return true;
}

bool decodePart(const jsonFields& f, opencodeEventPart& p, bool minimal) {
  // The ids and the type of a part are read only for their form: their values are dropped, but a
  // wrong type still rejects the line.
  std::string ignored;
  std::optional<jsonFields> state, metadata, tokens;
  if (!jsonReadTextField(f, "id", ignored) || !jsonReadTextField(f, "messageID", ignored) || !jsonReadTextField(f, "sessionID", ignored) ||
      !jsonReadTextField(f, "type", ignored) || !jsonReadTextField(f, "text", p.Text) || !jsonReadTextField(f, "tool", p.Tool) ||
      !jsonReadTextField(f, "callID", p.CallID) || !opencodeReadObject(f, "state", state) || !opencodeReadObject(f, "tokens", tokens)) {
    return false;
  }
  // Under minimal these keep their defaults: Reason empty, Cost 0 and ProviderExecuted absent. A
  // step can then ask for no continuation, since that needs a reason.
  if (!minimal && (!jsonReadTextField(f, "reason", p.Reason) || !opencodeReadObject(f, "metadata", metadata) ||
                   !jsonReadField(f, "cost", [&](std::string_view r) { return jsonReadFloat64(r, p.Cost); }))) {
    return false;
  }
  if (state) {
    opencodeToolState s;
    if (!jsonReadTextField(*state, "status", s.Status) || !jsonReadTextField(*state, "error", s.Error)) return false;
    // Input and output may have any JSON form, so they are taken raw and can't reject the line;
    // their meaning is settled when the tool event is handled.
    jsonReadRawField(*state, "input", s.Input);
    jsonReadRawField(*state, "output", s.Output);
    p.State = s;
  }
  if (metadata) {
    bool provider = false;
    if (!jsonReadField(*metadata, "providerExecuted", [&](std::string_view r) { return jsonReadBool(r, provider); })) {
      return false;
    }
    // Metadata without the flag gives false where missing metadata leaves the member absent;
    // handleLine treats both as a local tool.
    p.ProviderExecuted = provider;
  }
  if (tokens) {
    opencodeTokens t;
    if (!decodeTokens(*tokens, t, minimal)) return false;
    p.Tokens = t;
  }
  return true;
}

// On false the event may be partly filled, so the caller must discard it. The timestamp is checked
// for its type and then dropped.
bool decodeEvent(std::string_view line, opencodeEvent& e, bool minimal) {
  auto f = jsonFields::decode(line);
  if (!f) return false;
  int64_t timestamp = 0;
  std::optional<jsonFields> part, error;
  if (!jsonReadTextField(*f, "type", e.Type) || !jsonReadInt64Field(*f, "timestamp", timestamp) ||
      !jsonReadTextField(*f, "sessionID", e.SessionID) || !opencodeReadObject(*f, "part", part) || !opencodeReadObject(*f, "error", error)) {
    return false;
  }
  if (part && !decodePart(*part, e.Part, minimal)) return false;
  if (error) {
    e.hasError = true;
    std::optional<jsonFields> data;
    if (!jsonReadTextField(*error, "name", e.ErrorName) || !opencodeReadObject(*error, "data", data)) return false;
    if (data && !jsonReadTextField(*data, "message", e.ErrorMessage)) return false;
  }
  return true;
}

// An operating-system command runs to BEL or to ESC "\"; its body stops at
// the first ESC, or a title followed by text and a second title (a
// hyperlink) would swallow the text between them.
const RE2& terminalEscapePattern() {
  // The first branch takes a control sequence through its final byte, so ESC "[31m" disappears as
  // a whole. The pattern is built on first use and deliberately never destroyed, which keeps it
  // usable during program exit.
  static const RE2* re = new RE2("\x1b(?:\\[[0-?]*[ -/]*[@-~]|\\][^\x07\x1b]*(?:\x07|\x1b\\\\))");
  return *re;
}

}  // namespace

std::string sanitizeCLIOutput(std::string_view raw) {
  std::string s(raw);
  // Escapes go first, because removing them can expose carriage returns and blanks at the ends
  // that the later steps then clear.
  RE2::GlobalReplace(&s, terminalEscapePattern(), "");
  std::erase(s, '\r');
  return std::string(TrimSpace(s));
}

std::string extractToolOutput(std::string_view raw) {
  switch (jsonKindOf(raw)) {
    case jsonKind::absent:
    case jsonKind::null:
      return {};
    case jsonKind::string:
      return jsonUnquote(raw);
    default: {
      auto v = DecodeJSON(raw);
      return v ? ToJSON(*v) : std::string(raw);
    }
  }
}

void opencodeStreamState::send(Message m) { trySend(*messages_, std::move(m), &dropped); }

void opencodeStreamState::handleLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return;
  opencodeEvent e;
  if (!decodeEvent(line, e, dialect_.minimalRecords)) {
    // What the program printed instead of events is the only clue to why
    // it failed (a login prompt, a crash); keep a bounded start of it.
    if (dialect_.requireEvent && unparsedOutput_.size() < kOpenCodeUnparsedLimit) {
      if (!unparsedOutput_.empty()) unparsedOutput_ += '\n';
      // The separator is added before the room is measured, so it counts against the limit. With
      // 4095 bytes kept, the newline takes the last one, room is 0 and nothing of the new line is
      // added.
      const std::size_t room = kOpenCodeUnparsedLimit - std::min(unparsedOutput_.size(), kOpenCodeUnparsedLimit);
      unparsedOutput_.append(line.substr(0, room));
    }
    return;
  }
  // Counted before the type is examined, so an event of an unknown type still proves that the
  // program speaks the protocol.
  ++parsedEventCount_;
  // The tracker keeps the first id it is given, while the result follows the latest one.
  if (!e.SessionID.empty()) {
    if (tracker_) tracker_->set(e.SessionID);
    r_.sessionID = e.SessionID;
  }
  const opencodeEventPart& p = e.Part;
  if (e.Type == "text") {
    // Empty text doesn't count as content, so a step that printed nothing else can still be judged
    // empty.
    if (p.Text.empty()) return;
    r_.output += p.Text;
    send(Message{.Type = MessageText, .Content = p.Text});
    stepHasContent_ = true;
  } else if (e.Type == "error") {
    std::string text = !e.ErrorMessage.empty() ? e.ErrorMessage : e.ErrorName;
    if (text.empty()) text = fmt::format("unknown {} error", dialect_.agent);
    log_.Warn(fmt::format("{} error event", dialect_.agent), {{"error", text}});
    send(Message{.Type = MessageError, .Content = text});
    // No later event sets the status back to completed. A second error event does replace the
    // text, so the last one is reported.
    r_.status = ResultFailed;
    r_.errorText = std::move(text);
  } else if (e.Type == "tool_use") {
    Message use{.Type = MessageToolUse, .Tool = p.Tool, .CallID = p.CallID};
    if (p.State) {
      // Input that is not an object leaves the message without arguments, but the call is still
      // announced.
      if (auto input = decodeJSONObject(p.State->Input)) {
        for (auto& [k, v] : input->items()) use.Input.emplace(k, std::move(v));
      }
    }
    send(std::move(use));
    // Only a finished tool has a result, and it follows its call on the channel. An error text
    // takes the place of the output unless it is empty.
    if (p.State && (p.State->Status == "completed" || p.State->Status == "error")) {
      std::string output = extractToolOutput(p.State->Output);
      if (p.State->Status == "error" && !p.State->Error.empty()) output = p.State->Error;
      send(Message{.Type = MessageToolResult, .Tool = p.Tool, .CallID = p.CallID, .Output = std::move(output)});
    }
    // A tool run by the provider needs no further step from the program. Without the flag the tool
    // counts as local, whatever its state.
    if (!p.ProviderExecuted.value_or(false)) stepCalledLocalTool_ = true;
    stepHasContent_ = true;
  } else if (e.Type == "step_start") {
    send(Message{.Type = MessageStatus, .Status = "running"});
    // The new step is the continuation the previous one may have asked for, so that demand is now
    // met.
    lastStepNeedsContinuation_ = false;
    stepOpen_ = true;
    stepHasContent_ = false;
    stepCalledLocalTool_ = false;
  } else if (e.Type == "step_finish") {
    // "tool-calls" is enough by itself; another reason such as "stop" asks for a continuation only
    // after a local tool. An empty reason never does.
    const bool needsContinuation = p.Reason == "tool-calls" || (!p.Reason.empty() && stepCalledLocalTool_);
    bool reported = p.Cost > 0;
    if (p.Tokens) {
      const opencodeTokens& t = *p.Tokens;
      r_.usage.InputTokens += t.Input;
      r_.usage.OutputTokens += t.Output;
      // The guard keeps a negative count from lowering the sum. With output 4 and reasoning 3, the
      // step adds 7 when reasoning is separate and 4 otherwise.
      if (t.Reasoning > 0 && separatesReasoning_) r_.usage.OutputTokens += t.Reasoning;
      if (t.Cache) {
        r_.usage.CacheReadTokens += t.Cache->Read;
        r_.usage.CacheWriteTokens += t.Cache->Write;
      }
      // Reasoning and total tokens prove that the provider did something even when they are not
      // added to the usage.
      reported = reported || t.Input > 0 || t.Output > 0 || t.Reasoning > 0 || t.Total > 0 ||
                 (t.Cache && (t.Cache->Read > 0 || t.Cache->Write > 0));
    }
    if (reported) stepHasContent_ = true;
    sawStepFinish_ = true;
    // Must come after the usage has been folded into stepHasContent_, or a step with only a cost
    // would be called empty.
    lastStepEmpty_ = !stepHasContent_;
    lastStepNeedsContinuation_ = needsContinuation;
    stepOpen_ = false;
    stepCalledLocalTool_ = false;
  }
}

opencodeStreamResult opencodeStreamState::finish(const Error& scanErr) {
  if (scanErr) {
    log_.Warn(fmt::format("{} stdout scanner error", dialect_.agent), {{"error", scanErr}});
    // A read error doesn't overwrite the text of an earlier error event; it is then only logged.
    if (r_.status == ResultCompleted) {
      r_.status = ResultFailed;
      r_.errorText = "stdout read error: " + scanErr.Message();
    }
  }
  if (r_.status == ResultCompleted && dialect_.requireEvent && parsedEventCount_ == 0) {
    r_.status = ResultFailed;
    r_.errorText = fmt::format("{} returned no parseable JSON events", dialect_.agent);
    if (!unparsedOutput_.empty()) r_.errorText += ": " + sanitizeCLIOutput(unparsedOutput_);
    r_.terminalSignalMissing = true;
  }
  if (r_.status == ResultCompleted && dialect_.stepChecks) {
    const char* missing = nullptr;
    // The order picks the most telling cause. A step that ended on "tool-calls" with no content is
    // both unfinished and empty, and is reported as the missing continuation.
    if (stepOpen_) {
      missing = "stream ended without a terminal signal (step still open at EOF)";
    } else if (lastStepNeedsContinuation_) {
      missing = "stream ended without a terminal signal (last step required a continuation that never started)";
    } else if (lastStepEmpty_) {
      missing =
          "stream ended on an empty step (no text, no tool call, no reported usage) \u2014 the provider "
          "produced nothing";
    }
    if (missing) {
      r_.status = ResultFailed;
      r_.errorText = fmt::format("{} {}", dialect_.agent, missing);
      r_.terminalSignalMissing = true;
    }
  }
  // Independent of the status: a run that reported an error event but finished its steps still
  // counts here.
  r_.finishedCleanly = sawStepFinish_ && !r_.terminalSignalMissing;
  return r_;
}

}  // namespace kelm::agent
