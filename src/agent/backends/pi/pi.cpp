/*
 * Runs one pi process per Execute call and turns its event lines into messages and one final
 * result. Execute settles the session file, takes its lock, builds the command and creates the
 * stderr watcher and the guard, and only then starts the child and the workers. The run worker
 * hands stdout lines to handlePiLine, which reads each into a piEvent straight from its text, or
 * through the JSON tree when the fast reader declines, and applyPiEvent then updates piEventState
 * and the guard. Once the output has ended, runWorker weighs context, guard, exit and input errors
 * in a fixed order, and gives the lock back before the result goes out.
 */
#include "agent/backends/pi/pi.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>

#include "agent/backends/pi/pi_session.h"
#include "agent/backends/pi/pi_text.h"
#include "agent/process/child_env.h"
#include "agent/process/command_log.h"
#include "agent/process/launch_args.h"
#include "agent/stream/json_fields.h"
#include "agent/stream/stream_run.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"

namespace kelm::agent {

namespace {

constexpr Duration kPiWaitDelay = std::chrono::seconds(10);

// How a flag treats the word after it: value takes it whatever it looks like, alone leaves it, and
// optional takes it unless it starts with "-" or "@".
enum class piArity { value, alone, optional };

// Built on the first call and never freed, so the reference stays good until the process ends. The
// keys are views of string literals; a key viewing a temporary string would dangle.
const std::unordered_map<std::string_view, piArity>& piFlagArity() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, piArity>;
    for (auto f : {"--provider", "--model", "--api-key", "--system-prompt", "--append-system-prompt", "--name", "-n",
                   "--session-id", "--fork", "--session-dir", "--models", "--tools", "-t", "--exclude-tools", "-xt",
                   "--thinking", "--export", "--extension", "-e", "--skill", "--prompt-template", "--theme"}) {
      (*t)[f] = piArity::value;
    }
    for (auto f : {"--help", "-h", "--version", "-v", "--continue", "-c", "--resume", "-r", "--no-session",
                   "--no-tools", "-nt", "--no-builtin-tools", "-nbt", "--no-extensions", "-ne", "--no-skills", "-ns",
                   "--no-prompt-templates", "-np", "--no-themes", "--no-context-files", "-nc", "--verbose",
                   "--approve", "-a", "--no-approve", "-na", "--offline"}) {
      (*t)[f] = piArity::alone;
    }
    (*t)["--list-models"] = piArity::optional;
    return t;
  }();
  return *table;
}

// One decoded event line; false when a declared member has another type.
struct piStreamEvent {
  std::string type;
  bool hasAssistant = false;
  std::string assistantType, delta;
  std::string toolCallId, toolName;
  // These three borrow from the decoded document and are valid only while it lives.
  const nlohmann::json* args = nullptr;
  const nlohmann::json* result = nullptr;
  const nlohmann::json* message = nullptr;
  bool success = false;
  std::string finalError;
};

// An absent or null member leaves out as it was and counts as read; only another type fails. So
// {"type": null} gives true with an empty type, while {"type": 3} gives false and the line is
// rejected.
bool piReadString(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool piReadBool(const nlohmann::json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
// An absent member gives nullptr, but a JSON null gives a pointer to that null, so callers that
// treat both alike must also test is_null().
const nlohmann::json* piMember(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

bool decodePiEvent(const nlohmann::json& j, piStreamEvent& e) {
  if (!j.is_object()) return false;
  // Read for its type alone: a value that is not a boolean rejects the line, and the value itself
  // goes no further.
  bool isError = false;
  if (!piReadString(j, "type", e.type) || !piReadString(j, "toolCallId", e.toolCallId) ||
      !piReadString(j, "toolName", e.toolName) || !piReadBool(j, "isError", isError) ||
      !piReadBool(j, "success", e.success) || !piReadString(j, "finalError", e.finalError)) {
    return false;
  }
  if (const auto* a = piMember(j, "assistantMessageEvent"); a && !a->is_null()) {
    if (!a->is_object() || !piReadString(*a, "type", e.assistantType) || !piReadString(*a, "delta", e.delta)) return false;
    e.hasAssistant = true;
  }
  // Left unchecked here because the wanted shape depends on the event: "turn_end" needs an object
  // in message, while "error" usually has text there.
  e.args = piMember(j, "args");
  e.result = piMember(j, "result");
  e.message = piMember(j, "message");
  return true;
}

}  // namespace

// The text of a JSON string; else the JSON text with surrounding double
// quotes trimmed; "" when absent.
std::string decodePiString(const nlohmann::json* raw) {
  if (!raw) return {};
  if (raw->is_string()) return raw->get<std::string>();
  // A JSON null arrives here as a non-null pointer, so it is written out as JSON text; only an
  // absent member gives "".
  std::string text = ToJSON(*raw);
  while (!text.empty() && text.front() == '"') text.erase(0, 1);
  while (!text.empty() && text.back() == '"') text.pop_back();
  return text;
}

// The text of a JSON string, else the JSON text.
std::string decodePiResult(const nlohmann::json* raw) {
  if (!raw) return {};
  if (raw->is_string()) return raw->get<std::string>();
  return ToJSON(*raw);
}

// What a "turn_end" contributes. usage stays unset when the message carries none, which differs
// from counts of zero: an unset one adds no entry to the per-model usage.
struct piMessage {
  std::string model, stopReason, errorMessage;
  std::optional<TokenUsage> usage;
};

// A finished assistant message; nullopt when absent or of another shape.
std::optional<piMessage> decodePiMessage(const nlohmann::json* raw) {
  if (!raw || !raw->is_object()) return std::nullopt;
  piMessage m;
  std::string role;
  // role is read only so that a wrong type rejects the message; its value is not used.
  if (!piReadString(*raw, "role", role) || !piReadString(*raw, "model", m.model) ||
      !piReadString(*raw, "stopReason", m.stopReason) || !piReadString(*raw, "errorMessage", m.errorMessage)) {
    return std::nullopt;
  }
  if (const auto* u = piMember(*raw, "usage"); u && !u->is_null()) {
    if (!u->is_object()) return std::nullopt;
    TokenUsage t;
    // totalTokens is paired with a null target: it must be an integer like the others, but the sum
    // is not kept. One count of another type rejects the whole message, its stop reason included.
    for (auto [key, field] : {std::pair{"input", &t.InputTokens}, std::pair{"output", &t.OutputTokens},
                              std::pair{"cacheRead", &t.CacheReadTokens}, std::pair{"cacheWrite", &t.CacheWriteTokens},
                              std::pair{"totalTokens", static_cast<int64_t*>(nullptr)}}) {
      auto it = u->find(key);
      if (it == u->end() || it->is_null()) continue;
      if (!it->is_number_integer()) return std::nullopt;
      if (field) *field = it->get<int64_t>();
    }
    // Set only after every count has passed, so a message never carries partly read usage.
    m.usage = t;
  }
  return m;
}

namespace {

// Adds to the output exactly what it sends, so the final output equals the text messages sent
// since the last "turn_start". Empty text, as when a whole delta is held back, sends nothing.
void emitPiText(piEventState& s, const std::string& text, const std::function<void(Message)>& send) {
  if (text.empty()) return;
  s.output += text;
  send(Message{.Type = MessageText, .Content = text});
}

// One event with what its kind needs read, whichever reader read it.
struct piEvent {
  std::string type;
  bool hasAssistant = false;
  std::string assistantType, delta;
  std::string toolCallId, toolName;
  std::map<std::string, nlohmann::json> input;  // "tool_execution_start"
  std::string resultText;                       // "tool_execution_end"
  std::optional<piMessage> message;             // "turn_end"
  std::string errorText;                        // "error"
  bool success = false;
  std::string finalError;
};

// The event of a line through the general reader; false when the line is
// not one.
bool readPiEventGeneral(std::string_view line, piEvent& out) {
  // doc owns the tree that e.args, e.result and e.message point into, so whatever is needed from
  // them is copied into out before this function returns.
  auto doc = DecodeJSON(line);
  piStreamEvent e;
  if (!doc || !decodePiEvent(*doc, e)) return false;
  out.type = std::move(e.type);
  out.hasAssistant = e.hasAssistant;
  out.assistantType = std::move(e.assistantType);
  out.delta = std::move(e.delta);
  out.toolCallId = std::move(e.toolCallId);
  out.toolName = std::move(e.toolName);
  out.success = e.success;
  out.finalError = std::move(e.finalError);
  // Arguments that are not an object leave the input empty; the tool call is still reported.
  if (out.type == "tool_execution_start" && e.args && e.args->is_object()) {
    for (auto& [k, v] : e.args->items()) out.input.emplace(k, v);
  } else if (out.type == "tool_execution_end") {
    out.resultText = decodePiResult(e.result);
  } else if (out.type == "turn_end") {
    out.message = decodePiMessage(e.message);
  } else if (out.type == "error") {
    out.errorText = decodePiString(e.message);
  }
  return true;
}

// ---- the single-pass reading of event lines ----
//
// A line that is one strict JSON object, not nested too deeply, is read from
// its text: members by their exact names, the last of repeated ones, as the
// general reader's tree holds them. Values that are not text where text is
// usual (tool input, results, error messages) become the tree the general
// reader would build of them.

// decodePiMessage of a raw value.
std::optional<piMessage> rawPiMessage(std::string_view raw) {
  // Has to accept and refuse the same messages as decodePiMessage, since either reader may handle
  // a given line. That is why role and totalTokens are read here too, though only their types
  // matter.
  if (jsonKindOf(raw) != jsonKind::object) return std::nullopt;
  auto f = jsonFields::split(raw);
  if (!f) return std::nullopt;
  piMessage m;
  std::string role;
  if (!jsonReadText(f->exact("role"), role) || !jsonReadText(f->exact("model"), m.model) ||
      !jsonReadText(f->exact("stopReason"), m.stopReason) || !jsonReadText(f->exact("errorMessage"), m.errorMessage)) {
    return std::nullopt;
  }
  // Without usage the message still counts, because its stop reason must reach the guard. Usage of
  // any kind but an object drops the message.
  const std::string_view usage = f->exact("usage");
  switch (jsonKindOf(usage)) {
    case jsonKind::absent:
    case jsonKind::null:
      return m;
    case jsonKind::object:
      break;
    default:
      return std::nullopt;
  }
  auto u = jsonFields::split(usage);
  if (!u) return std::nullopt;
  TokenUsage t;
  int64_t total = 0;
  if (!jsonReadDecodedInt64(u->exact("input"), t.InputTokens) ||
      !jsonReadDecodedInt64(u->exact("output"), t.OutputTokens) ||
      !jsonReadDecodedInt64(u->exact("cacheRead"), t.CacheReadTokens) ||
      !jsonReadDecodedInt64(u->exact("cacheWrite"), t.CacheWriteTokens) ||
      !jsonReadDecodedInt64(u->exact("totalTokens"), total)) {
    return std::nullopt;
  }
  m.usage = t;
  return m;
}

// A member's value as the general reader's tree holds it; absent gives
// null.
template <class F>
auto piDecodedMember(std::string_view raw, F&& read) {
  // The tree lives only for the duration of the call, so read must return a value of its own and
  // keep no pointer into it.
  if (raw.empty()) return read(nullptr);
  const nlohmann::json v = jsonDecodeCheckedAsDecoded(raw);
  return read(v.is_discarded() ? nullptr : &v);
}

// readPiEventGeneral from the line's text; nullopt when the line is for the
// general reader.
std::optional<bool> readPiEventFast(std::string_view line, piEvent& out) {
  // Nesting beyond the general reader's limit is its to report.
  auto f = jsonFields::decodeStrict(line, kMaxJSONDepth);
  // There are three outcomes: nullopt sends the line to the general reader, false settles it as no
  // event without a second try, and true means out is filled. A member of the wrong type gives
  // false because the general reader would refuse it as well.
  if (!f) return std::nullopt;
  bool isError = false;
  if (!jsonReadText(f->exact("type"), out.type) || !jsonReadText(f->exact("toolCallId"), out.toolCallId) ||
      !jsonReadText(f->exact("toolName"), out.toolName) || !jsonReadBool(f->exact("isError"), isError) ||
      !jsonReadBool(f->exact("success"), out.success) || !jsonReadText(f->exact("finalError"), out.finalError)) {
    return false;
  }
  switch (const std::string_view a = f->exact("assistantMessageEvent"); jsonKindOf(a)) {
    case jsonKind::absent:
    case jsonKind::null:
      break;
    case jsonKind::object: {
      auto am = jsonFields::split(a);
      if (!am || !jsonReadText(am->exact("type"), out.assistantType) || !jsonReadText(am->exact("delta"), out.delta)) {
        return false;
      }
      out.hasAssistant = true;
      break;
    }
    default:
      return false;
  }
  if (out.type == "tool_execution_start") {
    if (const std::string_view args = f->exact("args"); jsonKindOf(args) == jsonKind::object) {
      // Tool input keeps the general reader's values (number kinds).
      const nlohmann::json v = jsonDecodeCheckedAsDecoded(args);
      // By now out already holds the type and tool fields, so the caller has to reset it before
      // the general reader fills it again.
      if (!v.is_object()) return std::nullopt;
      for (auto& [k, val] : v.items()) out.input.emplace(k, val);
    }
  } else if (out.type == "tool_execution_end") {
    const std::string_view result = f->exact("result");
    // Plain text is unquoted directly from the line, which spares building a tree for what may be
    // a long result.
    if (jsonKindOf(result) == jsonKind::string) {
      out.resultText = jsonUnquote(result);
    } else {
      out.resultText = piDecodedMember(result, [](const nlohmann::json* v) { return decodePiResult(v); });
    }
  } else if (out.type == "turn_end") {
    out.message = rawPiMessage(f->exact("message"));
  } else if (out.type == "error") {
    const std::string_view message = f->exact("message");
    if (jsonKindOf(message) == jsonKind::string) {
      out.errorText = jsonUnquote(message);
    } else {
      out.errorText = piDecodedMember(message, [](const nlohmann::json* v) { return decodePiString(v); });
    }
  }
  return true;
}

// Applies one event to the run's state. The guard sees the type first, even one with no branch
// below. The event is used up, since its tool input and result text are moved into messages, so it
// cannot be applied twice. The status leaves ResultCompleted at most once, so the first failure's
// text is the one kept.
void applyPiEvent(piEventState& s, piTurnErrorGuard& guard, piEvent& e, const std::function<void(Message)>& send) {
  guard.observeEvent(e.type);
  if (e.type == "agent_start") {
    send(Message{.Type = MessageStatus, .Status = "running"});
  } else if (e.type == "turn_start") {
    // Only the last turn's text is the answer; text held back is dropped.
    s.output.clear();
    // Messages already sent for the earlier turn stand. If turn one says "Let me look" and turn
    // two says "Done", both are sent but the output ends as "Done".
    s.textBuffer.clear();
  } else if (e.type == "message_update") {
    if (!e.hasAssistant) return;
    if (e.assistantType == "text_delta") {
      // The buffer gives back what can be shown now and keeps a possible start of markup for the
      // next delta, or for flushPiText at the end.
      emitPiText(s, drainPiTextBuffer(s.textBuffer, e.delta), send);
    } else if (e.assistantType == "thinking_delta" && !e.delta.empty()) {
      // Thinking text skips the buffer and is not added to the output.
      send(Message{.Type = MessageThinking, .Content = e.delta});
    }
  } else if (e.type == "tool_execution_start") {
    send(Message{.Type = MessageToolUse, .Tool = e.toolName, .CallID = e.toolCallId, .Input = std::move(e.input)});
  } else if (e.type == "tool_execution_end") {
    send(Message{.Type = MessageToolResult, .CallID = e.toolCallId, .Output = std::move(e.resultText)});
  } else if (e.type == "turn_end") {
    const auto& m = e.message;
    // Without a readable message the turn changes neither the usage nor the guard, so an error
    // recorded earlier stays pending.
    if (!m) return;
    if (m->usage) {
      // The message's own model comes first, then the task's, then "unknown". Turns add up under
      // that key: two turns of 100 and 40 input tokens on one model give 140.
      std::string model = !m->model.empty() ? m->model : (!s.taskModel.empty() ? s.taskModel : "unknown");
      TokenUsage& u = s.usage[model];
      u.InputTokens += m->usage->InputTokens;
      u.OutputTokens += m->usage->OutputTokens;
      u.CacheReadTokens += m->usage->CacheReadTokens;
      u.CacheWriteTokens += m->usage->CacheWriteTokens;
    }
    if (m->stopReason == "error") {
      // Goes to the guard and not into the status, because a failed turn may still be retried: a
      // later turn that ends without an error clears it, and only an error still pending at the
      // end fails the run.
      guard.record(!m->errorMessage.empty() ? m->errorMessage : s.label + " ended the turn with an error");
    } else {
      guard.clear();
    }
  } else if (e.type == "auto_retry_end") {
    if (e.success) {
      // Clears only the pending turn error; a status already failed by an "error" event stays
      // failed.
      guard.clear();
    } else if (s.status == ResultCompleted) {
      s.status = ResultFailed;
      s.eventError = !e.finalError.empty() ? e.finalError : s.label + " exhausted automatic retries";
    }
  } else if (e.type == "error") {
    std::string text = e.errorText;
    // Sent for each "error" event, even when an earlier failure has already fixed the status and
    // its text.
    send(Message{.Type = MessageError, .Content = text});
    if (s.status == ResultCompleted) {
      s.status = ResultFailed;
      s.eventError = std::move(text);
    }
  }
}

}  // namespace

void handlePiLine(piEventState& s, piTurnErrorGuard& guard, std::string_view line,
                  const std::function<void(Message)>& send) {
  line = TrimSpace(line);
  if (line.empty()) return;
  piEvent e;
  if (auto fast = readPiEventFast(line, e)) {
    if (!*fast) return;
  } else {
    // The fast reader may have filled some members before giving up, and the general reader would
    // add to them.
    e = piEvent{};
    if (!readPiEventGeneral(line, e)) return;
  }
  applyPiEvent(s, guard, e, send);
}

void handlePiLineGeneral(piEventState& s, piTurnErrorGuard& guard, std::string_view line,
                         const std::function<void(Message)>& send) {
  line = TrimSpace(line);
  if (line.empty()) return;
  piEvent e;
  if (readPiEventGeneral(line, e)) applyPiEvent(s, guard, e, send);
}

// Goes through emitPiText so that the held-back text reaches the output as well as the messages.
void flushPiText(piEventState& s, const std::function<void(Message)>& send) {
  emitPiText(s, flushPiTextBuffer(s.textBuffer), send);
}

namespace {

struct piRun : streamRun, std::enable_shared_from_this<piRun> {
  std::string labelText;
  std::string sessionPath;
  platform::LockFile lock;
  // A child of the run's context. Cancelling it stops the process while ctx.Err() stays empty,
  // which lets runWorker tell an expired grace from a cancelled run.
  Context processCtx;
  CancelFunc cancelProcess;
  std::shared_ptr<piStderrWatcher> stderrWatcher;
  std::shared_ptr<piTurnErrorGuard> guard;

  // Run state, the run worker's alone.
  piEventState events;
  std::atomic<int64_t> dropped{0};

  void inputWriter() override { sendRawPromptAndClose(); }
  void runWorker() override;
  void send(Message m) { trySend(*session.Messages, std::move(m), &dropped); }
  void expire();
  void releaseLock() { releasePiSessionFileLock(lock); }
};

// Called by the guard when its grace runs out. It only stops the process and its pipes and leaves
// events alone, which belongs to the worker; runWorker learns of the expiry from guard->finish()
// and sets the failure there.
void piRun::expire() {
  log.Info(labelText + " turn error recovery grace expired; stopping runtime");
  cancelProcess();
  closeInput();
  if (stdoutPipe) stdoutPipe->Abandon();
}

void piRun::runWorker() {
  const TimePoint start = clock->Now();
  Error scanErr;  // a read error ends the reading, nothing more
  // Set before the first line is read, since applyPiEvent uses both for fallback error texts and
  // for usage without a model.
  events.label = labelText;
  events.taskModel = opts.Model;
  const std::function<void(Message)> sendFn = [this](Message m) { send(std::move(m)); };
  // The flush is passed in so that text still held back is part of events.output before it is
  // copied into the result below.
  readEnd end = readAndWait(
      pipeOnlyWatch(), [&](std::string_view line) { handlePiLine(events, *guard, line, sendFn); }, scanErr,
      /*closeInputAtEnd=*/false, start, {}, [&] { flushPiText(events, sendFn); });
  auto [turnError, graceExpired] = guard->finish();

  const std::string& status = events.status;
  // Starts from what the events reported; the first matching branch below may override it. The
  // exit, input and last turn-error branches require ResultCompleted, so a run that failed with an
  // "error" event and then exited badly keeps the event's text.
  streamFinal fin{.status = status, .output = events.output, .error = events.eventError};
  bool terminal = true;
  const Error ctxErr = ctx.Err();
  // A deadline outranks even a pending turn error. As with a plain cancellation, terminal turns
  // false and the guard is not marked.
  if (ctxErr && Is(ctxErr, ErrDeadlineExceeded())) {
    fin.status = ResultTimeout;
    fin.error = fmt::format("{} timed out after {}", labelText, FormatDuration(opts.Timeout));
    terminal = false;
  } else if (ctxErr && !turnError.empty()) {
    // Cancelled while a turn error was pending: reported as a failure with that error, not as
    // aborted, and still terminal.
    fin.status = ResultFailed;
    fin.error = turnError;
  } else if (ctxErr) {
    fin.status = ResultAborted;
    fin.error = "execution cancelled";
    terminal = false;
  } else if (graceExpired) {
    // Tested before the exit error because expire() itself stopped the process, so a bad exit is
    // only a consequence. It also replaces a failure taken from the events.
    fin.status = ResultFailed;
    fin.error = turnError;
  } else if (end.waitErr && status == ResultCompleted && !turnError.empty()) {
    fin.status = ResultFailed;
    // Both causes are kept: a turn error "overloaded" gives "overloaded; pi exited with error: …".
    fin.error = fmt::format("{}; {} exited with error: {}", turnError, labelText, end.waitErr.Message());
  } else if (end.waitErr && status == ResultCompleted) {
    fin.status = ResultFailed;
    fin.error = fmt::format("{} exited with error: {}", labelText, end.waitErr.Message());
  } else if (end.inputErr && status == ResultCompleted) {
    fin.status = ResultFailed;
    fin.error = fmt::format("{} prompt write failed: {}", labelText, end.inputErr.Message());
  } else if (!turnError.empty() && status == ResultCompleted) {
    // The process ended without an error, but its last turn error was never cleared, so the run
    // has not succeeded.
    fin.status = ResultFailed;
    fin.error = turnError;
  }
  if (fin.status == ResultCompleted) fin.error.clear();

  // Counts only for a resumed run; a new session has nothing to refuse, whatever stderr said.
  const bool refused = !opts.ResumeSessionID.empty() && stderrWatcher->resumeRefused();
  beforePublish = [this, terminal, refused](::kelm::agent::Result& r) {
    r.ResumeRejected = refused;
    // Skipped after a timeout or a plain cancellation, where pi did not reach an end of its own.
    if (terminal) guard->markTerminal();
    // Released before the Result: a caller holding it may resume at once.
    releaseLock();
  };
  finish(std::move(fin), end.duration, sessionPath, {}, std::move(events.usage), dropped.load());
}

}  // namespace

std::vector<std::string> filterPiCustomArgs(const std::vector<std::string>& args, const Logger* logger) {
  const blockedArgTable* registered = blockedArgsFor("pi");
  // Blocked flags go first; without a registered table an empty one is used, and only the rules
  // below apply.
  std::vector<std::string> kept = filterCustomArgs(args, registered ? *registered : blockedArgTable{}, logger);
  std::vector<std::string> out;
  auto warn = [logger](const char* msg) {
    if (logger) logger->Warn(msg);
  };
  const auto& arity = piFlagArity();
  // Walks flag by flag, taking a flag's value along with it so that it is not mistaken for a
  // positional word. With nothing blocked, "--model m1 fix --verbose @a.md" becomes "--model m1
  // --verbose": "fix" and "@a.md" are dropped, while "m1" stays as the value of "--model".
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string& a = kept[i];
    if (a.starts_with("@")) {
      warn("custom_args: Pi file input would alter the stdin task prompt, skipping");
      continue;
    }
    if (!a.starts_with("-")) {
      warn("custom_args: Pi positional input would alter the stdin task prompt, skipping");
      continue;
    }
    out.push_back(a);
    // A flag such as "--name=x" carries its value already, so the next word is judged by itself.
    if (a.find('=', 1) != std::string::npos) continue;
    // Default for flags outside the table: a long one may have a value, a short one has none.
    // "--foo bar" keeps both words, "-z bar" keeps only "-z".
    piArity kind = a.starts_with("--") ? piArity::optional : piArity::alone;
    if (auto it = arity.find(a); it != arity.end()) kind = it->second;
    const bool hasNext = i + 1 < kept.size();
    // The next word is taken even if it starts with "-" or "@", since it belongs to the flag. As
    // the last word, the flag goes through without a value.
    if (kind == piArity::value && hasNext) {
      out.push_back(kept[++i]);
    } else if (kind == piArity::optional && hasNext && !kept[i + 1].starts_with("-") &&
               !kept[i + 1].starts_with("@")) {
      out.push_back(kept[++i]);
    }
  }
  return out;
}

std::vector<std::string> buildPiArgs(const std::string& sessionPath, const Logger* logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"-p", "--mode", "json", "--session", sessionPath};
  // A model of blanks only counts as none, so the flag is left out and not passed with an empty
  // value.
  const std::string model(TrimSpace(opts.Model));
  if (!model.empty()) {
    args.push_back("--model");
    args.push_back(model);
  }
  if (!opts.ThinkingLevel.empty()) {
    args.push_back("--thinking");
    args.push_back(opts.ThinkingLevel);
  }
  auto kept = filterPiCustomArgs(opts.CustomArgs, logger);
  args.insert(args.end(), kept.begin(), kept.end());
  return args;
}

std::pair<std::string, std::vector<std::string>> choosePiInvocation(const std::string& exe,
                                                                    const std::string& resolved,
                                                                    const std::vector<std::string>& args,
                                                                    const Logger* logger, const shimSystem& sys) {
  if (auto inv = rewriteCmdToPS1Command("pi", resolved, args, logger, sys)) {
    return {std::move(inv->path), std::move(inv->args)};
  }
  return {exe, args};
}

// Empty fields keep the present values. Execute reads both members without a lock, so this has to
// be called before runs start.
void piBackend::applyBuiltinRuntimeOverrides(const BuiltinRuntime& rt) {
  if (!rt.DefaultExecutable.empty()) defaultExecutable = rt.DefaultExecutable;
  if (!rt.ProviderLabel.empty()) providerLabel = rt.ProviderLabel;
}

kelm::Result<Session> piBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<piRun>();
  // Kept in the run, so the pointer given to init and the reference lbl below last as long as the
  // run does.
  run->labelText = label();
  if (TrimSpace(prompt).empty()) return Fail(Errorf("{} prompt must not be empty", run->labelText));
  // A copy, so filling in the default executable leaves cfg unchanged for other Execute calls
  // running at the same time.
  Config c = cfg;
  if (c.ExecutablePath.empty()) c.ExecutablePath = defaultExecutable.empty() ? "pi" : defaultExecutable;
  run->init(run->labelText.c_str(), c, std::move(opts), prompt, clock);
  // Turned off because runWorker sets ResumeRejected itself, from what the stderr watcher saw.
  run->checkResumeRejection = false;
  const Logger& log = run->log;
  // opts was moved into the run by init; from here on the options are read only through o.
  const ExecOptions& o = run->opts;
  const std::string& lbl = run->labelText;

  auto found = run->open(parent);
  if (!found) return Fail(found.error());

  // The session file and its lock.
  if (!o.ResumeSessionID.empty()) {
    auto dir = piSessionDir();
    if (!dir) return run->failLaunch(Wrapf(dir.error(), "{} session path", lbl));
    // The id is itself the path of the file. It is checked before the file is created or locked,
    // so a refused id touches neither.
    if (!piResumeSessionPathAllowed(o.ResumeSessionID, *dir)) {
      log.Warn(lbl + " resume session id is not a session file of this daemon; starting over",
               {{"session", o.ResumeSessionID}});
      run->cancel();
      return piSessionRefusedResult(lbl, o.ResumeSessionID);
    }
    run->sessionPath = o.ResumeSessionID;
  } else {
    auto path = newPiSessionPath(*run->clock);
    if (!path) return run->failLaunch(Wrapf(path.error(), "{} session path", lbl));
    run->sessionPath = *path;
  }
  if (auto st = ensurePiSessionFile(run->sessionPath); !st) {
    return run->failLaunch(Wrapf(st.error(), "{} session file", lbl));
  }
  auto locked = tryLockPiSessionFile(run->sessionPath);
  if (!locked) return run->failLaunch(Wrapf(locked.error(), "{} session lock", lbl));
  // Two levels: an error above means that locking itself failed, while an empty value means that
  // another holder has the file. A resumed run then ends as a busy Session, a new one as an error.
  if (!locked->has_value()) {
    if (!o.ResumeSessionID.empty()) {
      run->cancel();
      return piSessionBusyResult(lbl, run->sessionPath);
    }
    return run->failLaunch(Errorf("{} session file {} is already in use", lbl, Quote(run->sessionPath)));
  }
  run->lock = std::move(**locked);
  // From here the lock is held, so a failed launch must give it back or a retry on the same file
  // could find it busy. The failures above happen without the lock and call failLaunch directly.
  auto fail = [&run](Error e) {
    run->releaseLock();
    return run->failLaunch(std::move(e));
  };

  // The guard's expiry ends only the process; the run context, which the
  // decision reads first, stays live.
  std::tie(run->processCtx, run->cancelProcess) = WithCancel(run->ctx);
  std::vector<std::string> args = buildPiArgs(run->sessionPath, &log, o);
  const std::string resolved = *found;
  resolvedCommand rc = commandAt(c, c.ExecutablePath)
                           .execVia(run->processCtx,
                                    [](const std::string& exe, const std::string& res,
                                       const std::vector<std::string>& a, const Logger* l) {
                                      // Default arguments do not carry over to a function object,
                                      // so this wrapper supplies the host system as the last
                                      // parameter.
                                      return choosePiInvocation(exe, res, a, l);
                                    },
                                    resolved, args, &log);
  run->cmd = std::move(rc.cmd);
  run->configureCommand(args, kPiWaitDelay);
  run->cmd->Env = buildEnv(c.Env);
  run->stderrWatcher = newPiStderrWatcher(newLogWriter(log, lbl));
  // One object in two roles: as the sink it receives stderr, and runWorker later asks it whether
  // the resume was refused.
  run->stderrSink = run->stderrWatcher;

  std::weak_ptr<piRun> weak = run;
  // The run owns the guard, and the guard owns this callback; a shared pointer here would form a
  // cycle and neither would be freed. Once the run is gone, an expiry does nothing.
  run->guard = std::make_shared<piTurnErrorGuard>(*run->clock, turnErrorGrace, [weak] {
    if (auto r = weak.lock()) r->expire();
  });
  // The watcher and the guard must exist by now, since the child's output may arrive at once.
  if (Error e = run->startChild()) return fail(std::move(e));

  auto started = streamRun::startWorkers(run);
  if (!started) return Fail(started.error());
  Session s = std::move(*started);
  // Holds the guard alone, so the Session can still ask after the run has ended without keeping
  // the run alive.
  s.TerminalObserved = [g = run->guard] { return g->terminalObserved(); };
  return s;
}

std::unique_ptr<Backend> newPiBackend(Config cfg) { return std::make_unique<piBackend>(std::move(cfg)); }

}  // namespace kelm::agent
