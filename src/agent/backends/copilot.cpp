/*
 * Runs the copilot program once per Execute call and turns its line-by-line JSON output into
 * messages and a final result. Execute builds the arguments, picks how the program is spawned,
 * starts it and hands the run to its workers. The run worker feeds each output line to
 * handleCopilotLine, which tries a single-pass text reader first and falls back to a full JSON
 * tree. Both readers update the same copilotEventState, so their branches must stay in step. Once
 * the output has ended, the worker derives status, text and token usage from that state.
 */
#include "agent/backends/copilot.h"

#include <charconv>

#include <fmt/format.h>

#include "agent/process/child_env.h"
#include "agent/process/command_log.h"
#include "agent/process/launch_args.h"
#include "agent/process/stderr_tail.h"
#include "agent/stream/json_fields.h"
#include "agent/stream/stream_run.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/links.h"

namespace kelm::agent {

namespace {

// This one string is the fallback executable name, the key for the blocked-argument table and the
// label given to the stderr, refusal and script-rewrite helpers, so changing it affects all of
// them.
constexpr const char* kCopilotAgent = "copilot";
constexpr Duration kCopilotWaitDelay = std::chrono::seconds(10);
constexpr std::size_t kParseExcerptBytes = 512;

using json = nlohmann::json;

// Typed member readers: absent or null leave out unchanged; another type
// makes the record undecodable (false).
bool str(const json& o, const char* k, std::string& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool i64(const json& o, const char* k, int64_t& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  // A number written as 3.0 is held as a float in the tree and fails here, while 3 passes. The
  // text reader has to draw the same line.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}
bool boolean(const json& o, const char* k, bool& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
// An object member: nullptr when absent or null; false when of another type.
bool obj(const json& o, const char* k, const json*& out) {
  // Cleared first, so a caller can tell "absent or null" (true with nullptr) from "wrong type"
  // (false). A non-null result points into the tree and is valid only while that document lives.
  out = nullptr;
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = &*it;
  return true;
}

struct usageData {
  std::string model;
  int64_t input = 0, output = 0, cacheRead = 0, cacheWrite = 0;
};
// The chain stops at the first member of a wrong type and may leave u partly filled, so callers
// must drop u when this returns false. Missing counts stay 0, and a d that is not an object fails
// before any member is looked up.
bool decodeUsage(const json& d, usageData& u) {
  return d.is_object() && str(d, "model", u.model) && i64(d, "inputTokens", u.input) &&
         i64(d, "outputTokens", u.output) && i64(d, "cacheReadTokens", u.cacheRead) &&
         i64(d, "cacheWriteTokens", u.cacheWrite);
}

// The sum is not used: each count is compared with 0, so a record of nothing but cache reads still
// counts as usage.
bool hasTokens(const TokenUsage& u) {
  return u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheReadTokens > 0 || u.CacheWriteTokens > 0;
}
// Lets resolveUsage treat a map whose entries are all zero like an empty one and move on to the
// next source.
bool anyTokens(const std::map<std::string, TokenUsage>& m) {
  for (const auto& [k, u] : m) {
    if (hasTokens(u)) return true;
  }
  return false;
}

// A whole event line's envelope; false when a declared member has another
// type.
bool decodeEnvelope(const json& e) {
  if (!e.is_object()) return false;
  // The values read here are thrown away; only the type checks matter. The same string can
  // therefore serve for each text member.
  std::string s;
  int64_t n = 0;
  bool b = false;
  const json* usage = nullptr;
  // "data" is left out on purpose of the check's result: a payload of an unexpected shape is the
  // event handler's to ignore, whereas a wrong type in one of these members rejects the whole line
  // with a warning.
  return str(e, "type", s) && str(e, "id", s) && str(e, "timestamp", s) && str(e, "parentId", s) &&
         boolean(e, "ephemeral", b) && str(e, "sessionId", s) && i64(e, "exitCode", n) && obj(e, "usage", usage);
}

// ---- the single-pass reading of an event line ----
//
// The hot event kinds are read straight from the line's text: the members a
// handler uses are picked out of the raw members and read with the types the
// general reader's tree would give them (exact key match, the last of
// repeated members, an integer only when the tree holds one). Anything the
// fast reading is not sure to read the same way goes to the general reader.

bool rawI64(std::string_view raw, int64_t& out) { return jsonReadDecodedInt64(raw, out); }
bool rawStr(const jsonFields& f, std::string_view k, std::string& out) { return jsonReadText(f.exact(k), out); }
bool rawI64(const jsonFields& f, std::string_view k, int64_t& out) { return rawI64(f.exact(k), out); }
// A string member that is only checked: absent, null or a string.
bool rawStrOK(const jsonFields& f, std::string_view k) {
  // Looks at the kind of the raw value without decoding its text, which is enough for members
  // whose content no handler uses.
  const jsonKind kind = jsonKindOf(f.exact(k));
  return kind == jsonKind::absent || kind == jsonKind::null || kind == jsonKind::string;
}
bool rawBool(const jsonFields& f, std::string_view k, bool& out) { return jsonReadBool(f.exact(k), out); }
// An object member split: nullopt in out when absent or null; false when of
// another type.
bool rawObj(const jsonFields& f, std::string_view k, std::optional<jsonFields>& out) {
  // An empty out with a true result means absent or null. An object that cannot be split returns
  // false, just as a wrong type does.
  out.reset();
  const std::string_view raw = f.exact(k);
  switch (jsonKindOf(raw)) {
    case jsonKind::absent:
    case jsonKind::null:
      return true;
    case jsonKind::object:
      out = jsonFields::split(raw);
      return out.has_value();
    default:
      return false;
  }
}

// The text counterpart of decodeEnvelope. It must cover the same members with the same accepted
// types: one that is checked in only one place would make a line's fate depend on which reader
// took it.
bool rawEnvelope(const jsonFields& e) {
  int64_t n = 0;
  bool b = false;
  const jsonKind usage = jsonKindOf(e.exact("usage"));
  return rawStrOK(e, "type") && rawStrOK(e, "id") && rawStrOK(e, "timestamp") && rawStrOK(e, "parentId") &&
         rawBool(e, "ephemeral", b) && rawStrOK(e, "sessionId") && rawI64(e, "exitCode", n) &&
         (usage == jsonKind::absent || usage == jsonKind::null || usage == jsonKind::object);
}

// What a whole assistant message leaves behind, once both readers have
// decoded it: its text, model and usage, then its reasoning and tool calls.
void endAssistantMessage(copilotEventState& s, const std::string& content, const std::string& model,
                         int64_t outputTokens, const std::string& reasoning, std::vector<Message>& tools,
                         std::vector<Message>& out) {
  // A message without content, such as one that only requests tools, leaves the text of the
  // earlier message in place as the run's output.
  if (!content.empty()) s.output = content;
  // finalOutput prefers streamed over output, so the deltas must go once the whole message is
  // here. After deltas "Hel" and "lo" and then the message "Hello", output is "Hello" and streamed
  // is empty; kept deltas would hide it and run into those of the next message.
  s.streamed.clear();
  // Must come before addUsage, which files the tokens under s.model; in the other order a message
  // that switches models would be billed to the previous one.
  if (!model.empty()) s.model = model;
  if (outputTokens > 0) addUsage(s.usageMessages, s.model, 0, outputTokens, 0, 0);
  if (!reasoning.empty()) out.push_back(Message{.Type = MessageThinking, .Content = reasoning});
  for (auto& m : tools) out.push_back(std::move(m));
}

// handleCopilotEvent on the line's text; nullopt (and state untouched) when
// the line is for the general reader.
std::optional<std::vector<Message>> fastCopilotLine(copilotEventState& s, std::string_view line) {
  // Nesting beyond the general reader's limit is its to report.
  auto e = jsonFields::decodeStrict(line, kMaxJSONDepth);
  // A line that fails here is not reported at this point. The general reader parses it again and
  // either applies it or logs why it cannot.
  if (!e || !rawEnvelope(*e)) return std::nullopt;
  // From here there are two ways to give up: returning out, still empty, means the line was
  // handled and has no effect, while nullopt means it must be read again. Each nullopt return has
  // to come before the first write to s, or the second reading would apply the event twice.
  std::vector<Message> out;
  std::string type;
  rawStr(*e, "type", type);
  std::optional<jsonFields> d;
  // With data absent or of another type, d stays empty and the handlers' "!d" test plays the part
  // of "!isObj" in handleCopilotEvent.
  if (jsonKindOf(e->exact("data")) == jsonKind::object) {
    d = jsonFields::split(e->exact("data"));
    if (!d) return std::nullopt;
  }

  if (type == "session.start") {
    std::string sid, model;
    // Both members are read into locals before either is stored, so a payload with one bad member
    // changes nothing. The other branches follow the same pattern.
    if (!d || !rawStr(*d, "sessionId", sid) || !rawStr(*d, "selectedModel", model)) return out;
    if (!model.empty()) s.model = model;
    if (!sid.empty()) s.sessionID = sid;
  } else if (type == "session.error" || type == "session.warning") {
    std::string message, kind;
    const bool error = type == "session.error";
    // kind is read only so that a wrong type rejects the payload; its value is not used.
    if (!d || !rawStr(*d, "message", message) || !rawStr(*d, error ? "errorType" : "warningType", kind)) return out;
    if (error) {
      s.status = ResultFailed;
      s.errorText = message;
    }
    out.push_back(Message{.Type = MessageLog, .Content = message, .Level = error ? "error" : "warn"});
  } else if (type == "assistant.turn_start") {
    out.push_back(Message{.Type = MessageStatus, .Status = "running"});
  } else if (type == "assistant.message_delta") {
    std::string delta;
    if (!d || !rawStr(*d, "deltaContent", delta) || !rawStrOK(*d, "messageId")) return out;
    if (!delta.empty()) {
      s.streamed += delta;
      out.push_back(Message{.Type = MessageText, .Content = delta});
    }
  } else if (type == "assistant.message") {
    std::string model, content, reasoning;
    int64_t outputTokens = 0;
    if (!d) return out;
    const std::string_view requests = d->exact("toolRequests");
    const jsonKind requestsKind = jsonKindOf(requests);
    if (!rawStr(*d, "model", model) || !rawStr(*d, "content", content) || !rawStr(*d, "reasoningText", reasoning) ||
        !rawStrOK(*d, "messageId") || !rawStrOK(*d, "interactionId") ||
        !rawI64(*d, "outputTokens", outputTokens) ||
        (requestsKind != jsonKind::absent && requestsKind != jsonKind::null && requestsKind != jsonKind::array)) {
      return out;
    }
    // Tool calls gather here instead of in out, because a later bad request must be able to
    // discard the whole message, and because the reasoning has to precede them in the returned
    // order.
    std::vector<Message> tools;
    if (requestsKind == jsonKind::array) {
      auto items = jsonSplitList(requests);
      // Still before any change to s or out, so handing the line over is harmless even after some
      // tool calls were collected.
      if (!items) return std::nullopt;
      for (std::string_view item : *items) {
        std::string id, name;
        auto r = jsonKindOf(item) == jsonKind::object ? jsonFields::split(item) : std::nullopt;
        if (!r || !rawStr(*r, "toolCallId", id) || !rawStr(*r, "name", name) || !rawStrOK(*r, "type") ||
            !rawStrOK(*r, "intentionSummary")) {
          // One malformed request drops the complete assistant message, including its text and
          // output tokens, since endAssistantMessage has not run yet. The tree reader does the
          // same.
          return out;
        }
        Message m{.Type = MessageToolUse, .Tool = name, .CallID = id};
        // Arguments of another kind do not reject the request: the tool call is still reported,
        // with an empty Input.
        if (const std::string_view a = r->exact("arguments"); jsonKindOf(a) == jsonKind::object) {
          // Tool input keeps the general reader's values (number kinds,
          // member order); arguments are small next to the line.
          auto args = DecodeJSON(a);
          if (!args || !args->is_object()) return std::nullopt;
          for (const auto& [k, v] : args->items()) m.Input.emplace(k, v);
        }
        tools.push_back(std::move(m));
      }
    }
    endAssistantMessage(s, content, model, outputTokens, reasoning, tools, out);
  } else if (type == "assistant.reasoning" || type == "assistant.reasoning_delta") {
    std::string content, delta;
    if (!d || !rawStr(*d, "content", content) || !rawStr(*d, "deltaContent", delta)) return out;
    const std::string& text = content.empty() ? delta : content;
    if (!text.empty()) out.push_back(Message{.Type = MessageThinking, .Content = text});
  } else if (type == "tool.execution_complete") {
    std::string id, model, resultContent, errorMessage;
    bool success = false;
    std::optional<jsonFields> result, error;
    if (!d || !rawStr(*d, "toolCallId", id) || !rawStr(*d, "model", model) || !rawBool(*d, "success", success) ||
        !rawObj(*d, "result", result) || !rawObj(*d, "error", error)) {
      return out;
    }
    if (result && (!rawStr(*result, "content", resultContent) || !rawStrOK(*result, "detailedContent"))) {
      return out;
    }
    if (error && !rawStr(*error, "message", errorMessage)) return out;
    if (!model.empty()) s.model = model;
    std::string output;
    if (success) {
      output = std::move(resultContent);
    } else if (error) {
      output = "Error: " + errorMessage;
    } else {
      output = std::move(resultContent);
    }
    out.push_back(Message{.Type = MessageToolResult, .CallID = id, .Output = std::move(output)});
  } else if (type == "assistant.usage") {
    usageData u;
    if (!d || !rawStr(*d, "model", u.model) || !rawI64(*d, "inputTokens", u.input) ||
        !rawI64(*d, "outputTokens", u.output) || !rawI64(*d, "cacheReadTokens", u.cacheRead) ||
        !rawI64(*d, "cacheWriteTokens", u.cacheWrite)) {
      return out;
    }
    // "unknown" is not taken over as a model name. With s.model at "m1", a sample naming "unknown"
    // is counted under "m1".
    if (!u.model.empty() && u.model != "unknown") s.model = u.model;
    addUsage(s.usageEvents, s.model, u.input, u.output, u.cacheRead, u.cacheWrite);
  } else if (type == "result") {
    std::string sid;
    int64_t code = 0;
    rawStr(*e, "sessionId", sid);
    rawI64(*e, "exitCode", code);
    if (!sid.empty()) s.sessionID = sid;
    if (code != 0) {
      s.status = ResultFailed;
      s.errorText = withCopilotExitCode(s.errorText, code);
    }
  } else if (type == "session.shutdown") {
    return std::nullopt;  // once per run, with a map of models: the general reader's
  }
  return out;
}

// One run's worker and its event state. Execute fills state before the workers start; afterwards
// runWorker alone changes it, so it needs no lock.
struct copilotRun : streamRun {
  copilotEventState state;
  std::atomic<int64_t> dropped{0};

  // There is no standard input to write, so the result is posted at once with an empty Error,
  // standing for success.
  void inputWriter() override { inputResult.try_send(Error()); }
  void runWorker() override;
};

// Order matters here: the output is read to its end first, then status and error are settled, then
// usage is resolved, and finish comes last because it takes the results by move.
void copilotRun::runWorker() {
  const TimePoint start = clock->Now();
  Error scanErr;
  readEnd end = readAndWait(
      pipeOnlyWatch(),
      [this](std::string_view raw) {
        // The state is updated before the messages are sent, so a message that is dropped does not
        // cost the final result its text, status or usage.
        for (auto& m : handleCopilotLine(state, raw)) trySend(*session.Messages, std::move(m), &dropped);
      },
      scanErr, /*closeInputAtEnd=*/false, start);
  if (scanErr) DefaultLogger().Warn("copilot stdout scanner error", {{"err", scanErr}});

  streamFinal fin{.status = state.status, .output = state.finalOutput(), .error = state.errorText};
  const Error ctxErr = ctx.Err();
  // A context error outranks whatever the events said: a run past its deadline is a timeout and
  // any other context end an abort, even if a "session.error" was seen or the child also exited
  // with an error.
  if (ctxErr && Is(ctxErr, ErrDeadlineExceeded())) {
    fin.status = ResultTimeout;
    fin.error = fmt::format("copilot timed out after {}", FormatDuration(opts.Timeout));
  } else if (ctxErr) {
    fin.status = ResultAborted;
    fin.error = "execution cancelled";
  } else if (end.waitErr && fin.status == ResultCompleted) {
    fin.status = ResultFailed;
    fin.error = "copilot exited with error: " + end.waitErr.Message();
  }
  // Done after the branches above, so the stderr tail is combined with whichever error text won.
  fin.error = withAgentStderr(fin.error, kCopilotAgent, sanitizeAgentDiagnostic(tail->Tail()));

  auto usage = state.resolveUsage();
  // Limited to completed runs: a run that failed or was stopped early may well have ended before
  // any usage was printed.
  if (usage.empty() && fin.status == ResultCompleted) {
    log.Warn("copilot reported no token usage",
             {{"session", state.sessionID},
              {"model", state.model},
              {"hint",
               "Copilot CLI filters assistant.usage and session.shutdown out of --output-format json; only "
               "assistant.message.outputTokens remains, and newer CLIs no longer populate it"}});
  }
  finish(std::move(fin), end.duration, state.sessionID, {}, std::move(usage), dropped.load());
}

}  // namespace

void addUsage(std::map<std::string, TokenUsage>& usage, const std::string& model, int64_t input, int64_t output,
              int64_t cacheRead, int64_t cacheWrite) {
  // The cache counts are clamped before they are subtracted, since a negative one would raise the
  // input. For example, input 1000 with 600 read and 100 written leaves 300 uncached tokens, and
  // input 500 with the same cache counts leaves 0 rather than -200.
  cacheRead = std::max<int64_t>(cacheRead, 0);
  cacheWrite = std::max<int64_t>(cacheWrite, 0);
  // copilot's input count includes the cached part.
  input = std::max<int64_t>(input - cacheRead - cacheWrite, 0);
  output = std::max<int64_t>(output, 0);
  // Returns before usage[model] is touched, as that lookup would create an entry for a model that
  // used nothing.
  if (input == 0 && output == 0 && cacheRead == 0 && cacheWrite == 0) return;
  TokenUsage& u = usage[model];
  u.InputTokens += input;
  u.OutputTokens += output;
  u.CacheReadTokens += cacheRead;
  u.CacheWriteTokens += cacheWrite;
}

std::map<std::string, TokenUsage> copilotEventState::resolveUsage() const {
  // One source is returned whole and the maps are never added together. If the shutdown map holds
  // 900 tokens and the event map 100, a new run reports 900 and a resumed one 100. A resumed run
  // without other counts reports nothing, even with a filled shutdown map.
  if (!resuming && anyTokens(usageShutdown)) return usageShutdown;
  if (anyTokens(usageEvents)) return usageEvents;
  if (anyTokens(usageMessages)) return usageMessages;
  return {};
}

copilotEventState newCopilotEventState(const ExecOptions& opts) {
  copilotEventState s;
  // Gives the model a non-empty start value. The handlers replace it only with non-empty names, so
  // usage always has a key to be filed under.
  s.model = opts.Model.empty() ? "copilot" : opts.Model;
  s.resuming = !opts.ResumeSessionID.empty();
  return s;
}

// "boom" with code 2 gives "boom; copilot exited with code 2". Applying code 2 again changes
// nothing, so a repeated "result" event does not make the text grow. Whitespace around text is
// removed in each case.
std::string withCopilotExitCode(const std::string& text, int64_t code) {
  const std::string exit = fmt::format("copilot exited with code {}", code);
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return exit;
  if (trimmed.find(exit) != std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed) + "; " + exit;
}

std::vector<Message> handleCopilotLine(copilotEventState& state, std::string_view raw) {
  std::string_view line = TrimSpace(raw);
  if (line.empty()) return {};
  // Tests whether the optional is set, not whether messages came back: an event that yields none
  // is still handled and must not be read twice.
  if (auto fast = fastCopilotLine(state, line)) return std::move(*fast);
  return handleCopilotLineGeneral(state, line);
}

std::vector<Message> handleCopilotLineGeneral(copilotEventState& state, std::string_view line) {
  auto doc = DecodeJSON(line);
  if (!doc || !decodeEnvelope(*doc)) {
    // An excerpt, never the whole line: one line may hold 32 MiB.
    DefaultLogger().Warn("copilot event parse failed",
                         {{"err", doc ? std::string("unexpected member type") : doc.error().Message()},
                          {"line", std::string(CutUTF8(line, kParseExcerptBytes))},
                          {"line_bytes", static_cast<int64_t>(line.size())}});
    return {};
  }
  return handleCopilotEvent(state, *doc);
}

// Works on the parsed tree and is the only reader of "session.shutdown". A change to any other
// branch needs the same change in fastCopilotLine. Event types without a branch return an empty
// list and leave the state alone.
std::vector<Message> handleCopilotEvent(copilotEventState& s, const json& e) {
  std::vector<Message> out;
  std::string type;
  str(e, "type", type);
  // A static null lets d be a plain reference in both cases, without copying the payload or
  // binding to a temporary.
  static const json kNull;
  const json& d = e.contains("data") ? e.at("data") : kNull;
  const bool isObj = d.is_object();

  if (type == "session.start") {
    std::string sid, model;
    if (!isObj || !str(d, "sessionId", sid) || !str(d, "selectedModel", model)) return out;
    if (!model.empty()) s.model = model;
    if (!sid.empty()) s.sessionID = sid;
  } else if (type == "session.error" || type == "session.warning") {
    std::string message, kind;
    if (!isObj || !str(d, "message", message) ||
        !str(d, type == "session.error" ? "errorType" : "warningType", kind)) {
      return out;
    }
    const bool error = type == "session.error";
    if (error) {
      s.status = ResultFailed;
      s.errorText = message;
    }
    out.push_back(Message{.Type = MessageLog, .Content = message, .Level = error ? "error" : "warn"});
  } else if (type == "assistant.turn_start") {
    out.push_back(Message{.Type = MessageStatus, .Status = "running"});
  } else if (type == "assistant.message_delta") {
    std::string delta, id;
    if (!isObj || !str(d, "deltaContent", delta) || !str(d, "messageId", id)) return out;
    if (!delta.empty()) {
      s.streamed += delta;
      out.push_back(Message{.Type = MessageText, .Content = delta});
    }
  } else if (type == "assistant.message") {
    std::string model, content, reasoning, ignored;
    int64_t outputTokens = 0;
    // find on a value that is not an object gives end(), so this lookup may precede the isObj
    // test.
    auto requests = d.find("toolRequests");
    if (!isObj || !str(d, "model", model) || !str(d, "content", content) || !str(d, "reasoningText", reasoning) ||
        !str(d, "messageId", ignored) || !str(d, "interactionId", ignored) || !i64(d, "outputTokens", outputTokens) ||
        (requests != d.end() && !requests->is_null() && !requests->is_array())) {
      return out;
    }
    std::vector<Message> tools;
    if (requests != d.end() && requests->is_array()) {
      for (const auto& r : *requests) {
        std::string id, name;
        if (!r.is_object() || !str(r, "toolCallId", id) || !str(r, "name", name) || !str(r, "type", ignored) ||
            !str(r, "intentionSummary", ignored)) {
          return out;
        }
        Message m{.Type = MessageToolUse, .Tool = name, .CallID = id};
        if (auto a = r.find("arguments"); a != r.end() && a->is_object()) {
          for (const auto& [k, v] : a->items()) m.Input.emplace(k, v);
        }
        tools.push_back(std::move(m));
      }
    }
    endAssistantMessage(s, content, model, outputTokens, reasoning, tools, out);
  } else if (type == "assistant.reasoning" || type == "assistant.reasoning_delta") {
    std::string content, delta;
    if (!isObj || !str(d, "content", content) || !str(d, "deltaContent", delta)) return out;
    // Serves both event kinds: the full content wins when present, otherwise the delta is used.
    const std::string& text = content.empty() ? delta : content;
    if (!text.empty()) out.push_back(Message{.Type = MessageThinking, .Content = text});
  } else if (type == "tool.execution_complete") {
    std::string id, model, resultContent, errorMessage, ignored;
    bool success = false;
    const json *result = nullptr, *error = nullptr;
    if (!isObj || !str(d, "toolCallId", id) || !str(d, "model", model) || !boolean(d, "success", success) ||
        !obj(d, "result", result) || !obj(d, "error", error)) {
      return out;
    }
    if (result && (!str(*result, "content", resultContent) || !str(*result, "detailedContent", ignored))) return out;
    if (error && !str(*error, "message", errorMessage)) return out;
    if (!model.empty()) s.model = model;
    std::string output;
    // A failed call prefers the error object, so message "no such file" becomes "Error: no such
    // file". A failure without one falls back to the result's content, which may be empty.
    if (success) {
      output = resultContent;
    } else if (error) {
      output = "Error: " + errorMessage;
    } else {
      output = resultContent;
    }
    out.push_back(Message{.Type = MessageToolResult, .CallID = id, .Output = std::move(output)});
  } else if (type == "assistant.usage") {
    usageData u;
    // No isObj test is needed, because decodeUsage rejects anything but an object itself.
    if (!decodeUsage(d, u)) return out;
    if (!u.model.empty() && u.model != "unknown") s.model = u.model;
    addUsage(s.usageEvents, s.model, u.input, u.output, u.cacheRead, u.cacheWrite);
  } else if (type == "session.shutdown") {
    const json* metrics = nullptr;
    if (!isObj || !obj(d, "modelMetrics", metrics)) return out;
    if (!metrics) return out;
    // Samples are collected first and added only after every model has decoded, so one bad entry
    // cannot leave usageShutdown half filled.
    std::vector<std::pair<std::string, usageData>> samples;
    for (const auto& [name, metric] : metrics->items()) {
      const json* usage = nullptr;
      usageData u;
      if (!metric.is_object() || !obj(metric, "usage", usage)) return out;
      if (usage && !decodeUsage(*usage, u)) return out;
      // The member name is the model; any "model" inside the usage object is ignored, and an empty
      // name falls back to the current model. An entry without usage becomes an all-zero sample,
      // which addUsage drops.
      samples.emplace_back(name.empty() ? s.model : name, u);
    }
    for (const auto& [name, u] : samples) addUsage(s.usageShutdown, name, u.input, u.output, u.cacheRead, u.cacheWrite);
  } else if (type == "result") {
    std::string sid;
    int64_t code = 0;
    // This event carries its fields on the envelope, not in "data". The return values can be
    // ignored, since a failed read leaves the empty or zero default.
    str(e, "sessionId", sid);
    i64(e, "exitCode", code);
    if (!sid.empty()) s.sessionID = sid;
    // Code 0 does not reset anything: a failure set earlier by "session.error" stands even when
    // the program exits normally.
    if (code != 0) {
      s.status = ResultFailed;
      s.errorText = withCopilotExitCode(s.errorText, code);
    }
  }
  return out;
}

std::vector<std::vector<std::string>> copilotWindowsPackageCandidates(const std::string& package) {
  return {{"node_modules", "@github", "copilot", "node_modules", "@github", package, "copilot.exe"},
          {"node_modules", "@github", package, "copilot.exe"}};
}

std::optional<std::string> resolveCopilotNativeFromShim(const std::string& path,
                                                        const std::function<bool(const std::string&)>& exists,
                                                        platform::TargetOS os) {
  const platform::PathRules& rules = platform::PathRulesFor(os);
  // base is the index just after the last separator, used to make sure the dot belongs to the file
  // name. In "C:\a.cmd\copilot" the last dot is at 4 and base is 9, so the path is not taken for a
  // ".cmd" shim.
  size_t base = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (rules.IsPathSeparator(path[i])) base = i + 1;
  }
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < base || !EqualFold(std::string_view(path).substr(dot), ".cmd")) {
    return std::nullopt;
  }
  const std::string dir = rules.Dir(path);
  // The order decides when several exist: both places of the x64 package are probed before those
  // of arm64.
  for (const char* pkg : {"copilot-win32-x64", "copilot-win32-arm64"}) {
    for (const auto& parts : copilotWindowsPackageCandidates(pkg)) {
      std::string candidate = dir;
      for (const auto& p : parts) candidate = rules.Join(candidate, p);
      if (exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::vector<std::string>>> platformCopilotInvocation(
    const std::string& resolved, const std::vector<std::string>& args, const Logger* logger, const shimSystem& sys) {
  if (sys.os != platform::TargetOS::Windows) return std::nullopt;
  if (auto native = resolveCopilotNativeFromShim(resolved, sys.isFile, sys.os)) {
    if (logger) {
      logger->Info("copilot: spawning the bundled native binary to keep argv intact",
                   {{"shim", resolved}, {"native", *native}});
    }
    // The arguments pass through untouched; only the program changes, so no script stands between
    // this process and copilot.
    return std::pair{*native, args};
  }
  if (auto inv = rewriteCmdToPS1(kCopilotAgent, resolved, args, logger, sys)) {
    return std::pair{std::move(inv->path), std::move(inv->args)};
  }
  return std::nullopt;
}

std::pair<std::string, std::vector<std::string>> chooseCopilotInvocation(const std::string& exe,
                                                                         const std::string& resolved,
                                                                         const std::vector<std::string>& args,
                                                                         const Logger* logger, const shimSystem& sys) {
  if (auto inv = platformCopilotInvocation(resolved, args, logger, sys)) return *inv;
  // The fallback returns exe as configured, not the resolved path.
  return {exe, args};
}

std::vector<std::string> buildCopilotArgs(const std::string& prompt, const Logger* logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"-p", prompt, "--output-format", "json", "--allow-all", "--no-ask-user"};
  if (!opts.Model.empty()) {
    args.push_back("--model");
    args.push_back(opts.Model);
  }
  if (!opts.ResumeSessionID.empty()) {
    args.push_back("--resume");
    args.push_back(opts.ResumeSessionID);
  }
  // No registered table means an empty one, so no flag is blocked by it. The surviving custom
  // arguments go last, after the fixed flags, the model and the session to resume.
  const blockedArgTable* registered = blockedArgsFor(kCopilotAgent);
  auto kept = filterCustomArgs(opts.CustomArgs, registered ? *registered : blockedArgTable{}, logger);
  args.insert(args.end(), kept.begin(), kept.end());
  return args;
}

kelm::Result<Session> copilotBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<copilotRun>();
  run->init(kCopilotAgent, cfg, std::move(opts), prompt, clock);
  run->checkResumeRejection = false;
  run->connectStdin = false;
  const Logger& log = run->log;
  const ExecOptions& o = run->opts;
  // Must follow init, which takes opts by move: from there on the options are read through o, not
  // through the parameter.
  run->state = newCopilotEventState(o);

  auto found = run->open(parent);
  if (!found) return Fail(found.error());
  const std::string exe = cfg.ExecutablePath.empty() ? kCopilotAgent : cfg.ExecutablePath;
  const std::string resolved = *found;
  std::vector<std::string> args = buildCopilotArgs(prompt, &log, o);
  const Command command = commandAt(cfg, exe);
  const shimSystem& machine = *sys;

  // Decided once here so that a shim left without a safer route is refused
  // before anything starts.
  auto routed = platformCopilotInvocation(resolved, command.Argv(args), nullptr, machine);
  if (!routed) {
    if (Error refused = refuseCommandScriptPrompt(kCopilotAgent, resolved, machine.os)) {
      return run->failLaunch(std::move(refused));
    }
  }
  resolvedCommand rc = command.execVia(
      run->ctx,
      [&machine](const std::string& e, const std::string& res, const std::vector<std::string>& a, const Logger* l) {
        return chooseCopilotInvocation(e, res, a, l, machine);
      },
      resolved, args, &log);
  // The command has to be in place before configureCommand and the environment assignment, and
  // both must be done before startChild.
  run->cmd = std::move(rc.cmd);
  run->configureCommand(args, kCopilotWaitDelay);
  run->cmd->Env = buildEnv(cfg.Env);

  if (Error e = run->startChild()) return run->failLaunch(std::move(e));
  return streamRun::startWorkers(run);
}

std::unique_ptr<Backend> newCopilotBackend(Config cfg) { return std::make_unique<copilotBackend>(std::move(cfg)); }

}  // namespace kelm::agent
