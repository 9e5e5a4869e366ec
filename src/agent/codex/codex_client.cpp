/*
 * Speaks JSON-RPC 2.0 with a child process, one message per line. request() writes to the child's
 * standard input and blocks, while readCodexStdout() feeds output lines to handleLine(), which
 * sorts them into answers, server requests and notifications. The two sides meet in the pending
 * map: request() registers a one-slot channel under its id before writing, and handleResponse()
 * takes it out and fills it. When output ends, markProcessExited() fails whatever still waits. A
 * request made on the reading thread would therefore wait for an answer nobody reads. mu guards
 * pending, nextID and processErr, while writeMu_ keeps written lines whole.
 */
#include "agent/codex/codex_client.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "agent/stream/json_fields.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Parses without throwing: malformed text gives a discarded value, for which is_object(),
// is_string() and the like are false, so callers need only a type check.
json decode(std::string_view raw) { return json::parse(raw, nullptr, false); }

// A JSON-RPC id the client can match: an integer literal within int64.
std::optional<int64_t> integerID(std::string_view raw) {
  json v = decode(raw);
  // Tested first because the library stores non-negative literals as unsigned and
  // is_number_integer() is true for those too. 9223372036854775808 fits uint64 but not int64, so
  // it has no match.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // Only negative integers are left to match here; 1.0 and "1" fall through to nullopt.
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// The returned view must not outlive the text behind m.
std::optional<std::string_view> member(const rawMembers& m, std::string_view name) {
  if (auto it = m.find(name); it != m.end()) return it->second;
  return std::nullopt;
}

// A member decoded as a string; any other type reads as empty.
std::string stringMember(const rawMembers& m, std::string_view name) {
  auto raw = member(m, name);
  if (!raw) return {};
  json v = decode(*raw);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The server's error object; members of another type stay zero or empty.
std::pair<int64_t, std::string> decodeRPCError(std::string_view raw) {
  int64_t code = 0;
  std::string message;
  json v = decode(raw);
  if (v.is_object()) {
    if (auto c = v.find("code"); c != v.end() && c->is_number_integer()) {
      // The same range rule as in integerID(): a code above the int64 maximum is left at 0 instead
      // of wrapping to a negative number.
      if (!c->is_number_unsigned() || c->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
        code = c->get<int64_t>();
      }
    }
    if (auto t = v.find("message"); t != v.end() && t->is_string()) message = t->get<std::string>();
  }
  return {code, std::move(message)};
}

// "codex process exited: <read error>", recognisable as both.
class codexExitReadError : public ErrorNode {
 public:
  explicit codexExitReadError(Error read) : read_(std::move(read)) {}
  std::string Message() const override { return errCodexProcessExited().Message() + ": " + read_.Message(); }
  // Listing both errors lets Is() find the process exit, which isCodexTransportError() depends on,
  // without losing the read error.
  std::vector<Error> Unwrap() const override { return {errCodexProcessExited(), read_}; }

 private:
  Error read_;
};

bool isApprovalMethod(std::string_view m) {
  return m == "item/commandExecution/requestApproval" || m == "item/fileChange/requestApproval" ||
         m == "execCommandApproval" || m == "applyPatchApproval";
}

// The id of a server request written back as the server wrote it (compact),
// so even an id that is no integer gets its answer.
std::string idText(std::string_view rawID) {
  // Serialising the parsed value keeps its JSON type: a string id stays quoted and 7 stays 7. Text
  // that does not parse becomes null, so the reply built around it is still valid JSON.
  json v = decode(rawID);
  if (v.is_discarded()) return "null";
  return ToJSON(v);
}

}  // namespace

std::string codexHandshakeTimeoutError::Message() const {
  return fmt::format("codex app-server handshake timeout: {} did not respond after {}", Method,
                     FormatDuration(Timeout));
}

// Code that asks only whether a deadline passed can test for the general error and need not know
// this type.
std::vector<Error> codexHandshakeTimeoutError::Unwrap() const { return {ErrDeadlineExceeded()}; }

const Error& errCodexProcessExited() {
  static const Error e = Error::New("codex process exited");
  return e;
}

// Zero or negative options count as unset. The thread timeout falls back to the general option
// before its own default: with only HandshakeTimeout at 5s both become 5s, while with only
// ThreadHandshakeTimeout at 60s the general one keeps its default.
codexTimeouts codexClientTimeouts(const ExecOptions& opts) {
  codexTimeouts t{kCodexDefaultHandshakeTimeout, kCodexDefaultThreadHandshakeTimeout};
  if (opts.HandshakeTimeout > Duration::zero()) t.handshake = opts.HandshakeTimeout;
  if (opts.ThreadHandshakeTimeout > Duration::zero()) {
    t.threadHandshake = opts.ThreadHandshakeTimeout;
  } else if (opts.HandshakeTimeout > Duration::zero()) {
    t.threadHandshake = opts.HandshakeTimeout;
  }
  return t;
}

// No value is sent on this channel; closing it is the signal, and that wakes every request waiting
// on it.
codexClient::codexClient() : processDone_(std::make_shared<Chan<std::monostate>>(0)) {}

Logger codexClient::logger() const { return cfg.Logger ? *cfg.Logger : DefaultLogger(); }

// Zero means the method gets no deadline of its own, and request() then waits for as long as the
// caller's context allows.
Duration codexClient::requestDeadline(const std::string& method) const {
  if (method == "thread/start" || method == "thread/resume") {
    return threadHandshakeTimeout > Duration::zero() ? threadHandshakeTimeout : handshakeTimeout;
  }
  if (method == "initialize" || method == "turn/start" || method == "thread/name/set") return handshakeTimeout;
  return Duration::zero();
}

// The newline ends the message for the reader at the other end, so it goes out in the same locked
// write as the text. False means there was no input stream or the write failed.
bool codexClient::writeLine(std::string line) {
  line += '\n';
  std::lock_guard l(writeMu_);
  if (!childStdin) return false;
  return childStdin->Write(line).has_value();
}

// Erasing an id that handleResponse() or markProcessExited() has already taken out does nothing,
// so callers need not check first.
void codexClient::forget(int64_t id) {
  std::lock_guard l(mu);
  pending.erase(id);
}

// Returns the raw JSON text of "result". The steps are ordered: register, write, then wait.
// Registering after the write would let a quick answer arrive with no entry to match, and it would
// be dropped.
kelm::Result<std::string> codexClient::request(const Context& ctx, const std::string& method, const ojson& params) {
  if (ctx.Done()) return Fail(ctx.Err());

  Context waitCtx = ctx;
  CancelFunc cancel;
  if (Duration d = requestDeadline(method); d > Duration::zero()) {
    // The cause carries the method and the limit, so codexRequestContextError() can later tell
    // this deadline from one set by the caller.
    std::tie(waitCtx, cancel) =
        WithTimeoutCause(ctx, d, Error::Make<codexHandshakeTimeoutError>(method, d), *clock);
  }
  // Releases the timer on every return path; the function is empty when no deadline was set.
  struct releaser {
    CancelFunc& f;
    ~releaser() {
      if (f) f();
    }
  } release{cancel};

  // One slot lets the reader deliver without waiting, even before this thread reaches Select. An
  // entry leaves pending once, so one slot is enough, and shared ownership keeps the channel alive
  // if the request gives up during delivery.
  auto ch = std::make_shared<Chan<rpcResult>>(1);
  int64_t id;
  std::shared_ptr<Chan<std::monostate>> done;
  {
    std::lock_guard l(mu);
    // Checked under the same lock as the registration below. Either the exit is seen here, or
    // markProcessExited() finds the new entry and fails it; split in two, a request could be
    // registered after the sweep.
    if (processErr) return Fail(processErr);
    id = ++nextID;
    pending[id] = pendingRPC{ch, method};
    done = processDone_;
  }

  ojson msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  auto line = MarshalJSON(msg);
  if (!line) {
    forget(id);
    return Fail(line.error());
  }
  {
    // Writes directly and not through writeLine(), because the caller needs the error itself and
    // not just a bool.
    std::lock_guard l(writeMu_);
    Error werr;
    if (!childStdin) {
      werr = Errorf("codex standard input is not connected");
    } else if (auto n = childStdin->Write(*line + "\n"); !n) {
      werr = n.error();
    }
    if (werr) {
      // This takes mu while writeMu_ is held, so code holding mu must not go on to take writeMu_,
      // or the two could deadlock.
      forget(id);
      // The "write " prefix is matched by isCodexTransportError(); changing the wording here
      // changes which failures count as transport errors.
      return Fail(Wrapf(werr, "write {}", method));
    }
  }
  if (method == "turn/start") {
    std::string thread;
    if (auto it = params.find("threadId"); it != params.end() && it->is_string()) thread = it->get<std::string>();
    logger().Info("codex turn/start sent", {{"request_id", id}, {"thread_id", thread}});
  }

  std::optional<rpcResult> got;
  bool exited = false;
  auto r = Select(waitCtx, {RecvCase(*ch, [&](std::optional<rpcResult> v) { got = std::move(v); }),
                            RecvCase(*done, [&] { exited = true; })});
  // The wait ended by deadline or cancellation. With the entry gone, a late answer is ignored by
  // handleResponse().
  if (!r) {
    forget(id);
    return Fail(codexRequestContextError(waitCtx));
  }
  if (exited) {
    // The answer may have been read just before the output ended.
    got = ch->try_recv();
    if (!got) {
      forget(id);
      // markProcessExited() closes processDone_ before it sends the per-request errors, so the
      // channel can still be empty here. processErr is set before the close and supplies the
      // reason.
      Error perr = getProcessErr();
      // If the context has ended as well, that is reported in preference to the exit.
      if (waitCtx.Done()) return Fail(codexRequestContextError(waitCtx));
      return Fail(perr ? perr : errCodexProcessExited());
    }
  }
  if (!got) return Fail(Errorf("{}: answer queue closed", method));  // never closed; kept total
  if (got->err) return Fail(got->err);
  return std::move(got->result);
}

// Carries no id, so no entry is registered and no answer is awaited.
void codexClient::notify(const std::string& method) {
  ojson msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (auto line = MarshalJSON(msg)) (void)writeLine(*line);
}

// The envelope is joined as text because idText() already yields JSON. For id "a1" the line is
// {"jsonrpc":"2.0","id":"a1","result":...}.
void codexClient::respond(std::string_view rawID, const ojson& result) {
  auto body = MarshalJSON(result);
  if (!body) return;
  (void)writeLine(R"({"jsonrpc":"2.0","id":)" + idText(rawID) + R"(,"result":)" + *body + "}");
}

void codexClient::respondError(std::string_view rawID, int64_t code, const std::string& message) {
  ojson err = {{"code", code}, {"message", message}};
  (void)writeLine(R"({"jsonrpc":"2.0","id":)" + idText(rawID) + R"(,"error":)" + ToJSON(err) + "}");
}

void codexClient::handleLine(std::string_view line) {
  // The server relays bytes from files and tools. A line with invalid UTF-8
  // is read as the server's own JSON library reads it, each invalid byte
  // taken as U+FFFD; refused whole, it would silently lose the notification
  // (agent text, a command's output, the turn's end) or an answer.
  // The check refuses invalid UTF-8 on its way, so the repair costs a pass
  // over the line only when it is needed.
  std::string repaired;
  auto msg = rawObjectFields(line);
  if (!msg && !ValidUTF8(line)) {
    // The repaired buffer is declared outside this block because line, and the members split from
    // it, may refer to it until the handler returns.
    line = LenientJSONText(line, repaired);
    msg = rawObjectFields(line);
  }
  if (!msg) return;  // the server may print other text
  // Notifications, nearly every line, are read from the members as split;
  // the rarer answers and requests by a map of them.
  auto has = [&](std::string_view name) { return !msg->exact(name).empty(); };
  bool has_id = has("id");
  bool has_method = has("method");
  // Answers are tested first, so a message with an id, a method and a result is an answer. An id
  // with a method alone is a request that expects a reply, and an id with nothing else is ignored.
  if (has_id && (has("result") || has("error"))) {
    handleResponse(rawMembersOf(*msg));
  } else if (has_id && has_method) {
    handleServerRequest(rawMembersOf(*msg));
  } else if (has_method) {
    handleNotification(*msg);
  }
}

// Needs an "id" and at least one of "result" and "error", which handleLine() has checked; at()
// would throw without the id.
void codexClient::handleResponse(const rawMembers& msg) {
  auto id = integerID(msg.at("id"));
  if (!id) return;
  pendingRPC p;
  {
    std::lock_guard l(mu);
    auto it = pending.find(*id);
    if (it == pending.end()) return;  // never sent, or given up already
    // Taking the entry out under the lock means a second answer with the same id finds nothing.
    // The send then happens with mu released.
    p = std::move(it->second);
    pending.erase(it);
  }
  auto result = msg.find("result");
  auto error = msg.find("error");
  // "error" decides even beside a "result"; only an explicit null beside a
  // result is taken for what it says: no error.
  bool failed = error != msg.end() && !(error->second == "null" && result != msg.end());
  if (failed) {
    // For turn/start, {"code":-32600,"message":"bad"} becomes "turn/start: bad (code=-32600)". A
    // null error with no result also lands here, as code 0 with an empty message.
    auto [code, message] = decodeRPCError(error->second);
    p.ch->try_send(rpcResult{"", Errorf("{}: {} (code={})", p.method, message, code)});
    return;
  }
  // result cannot be end() here: without it, a present error, even null, would have taken the
  // branch above.
  p.ch->try_send(rpcResult{std::string(result->second), {}});
}

// Runs on the reading thread, so further output waits until the reply is written. Command and
// file-change approvals are accepted at once; permission requests are answered with a filtered
// grant.
void codexClient::handleServerRequest(const rawMembers& msg) {
  std::string_view rawID = msg.at("id");
  std::string method = stringMember(msg, "method");
  if (isApprovalMethod(method)) {
    respond(rawID, {{"decision", "accept"}});
    return;
  }
  if (method == "item/permissions/requestApproval") {
    // Kept in a local because logger() returns by value and the call below needs an address.
    // Absent params are passed as empty text, which yields an empty grant and a warning.
    Logger log = logger();
    respond(rawID, codexPermissionsApprovalResponse(member(msg, "params").value_or(""), &log));
    return;
  }
  if (method == "mcpServer/elicitation/request") {
    respond(rawID, {{"action", "accept"}, {"content", nullptr}, {"_meta", nullptr}});
    return;
  }
  std::string text = fmt::format("unsupported codex app-server request: {}", method);
  logger().Warn("codex: unhandled server request", {{"method", method}, {"id", idText(rawID)}});
  // Besides the error reply, the text is kept as the turn's error unless one is already recorded.
  // -32601 is JSON-RPC's "method not found".
  setTurnError(text);
  respondError(rawID, -32601, text);
}

// May be called more than once: the first error stays in processErr and the channel is closed
// once, while a later call still fails whatever is pending, with its own error. A null error
// becomes the plain exit error.
void codexClient::markProcessExited(Error err) {
  if (!err) err = errCodexProcessExited();
  std::map<int64_t, pendingRPC> waiting;
  {
    std::lock_guard l(mu);
    if (!processErr) {
      processErr = err;
      processDone_->close();
    }
    // The swap empties pending under the lock, so each entry belongs either to this sweep or to
    // handleResponse(), not both.
    waiting.swap(pending);
  }
  for (auto& [id, p] : waiting) p.ch->try_send(rpcResult{"", err});
}

Error codexClient::getProcessErr() {
  std::lock_guard l(mu);
  return processErr;
}

LogFields codexClient::threadSetupFields() {
  return {{"task_id", cfg.TaskID},         {"runtime_id", cfg.RuntimeID},
          {"pid", pid},                    {"attempt", attempt},
          {"active_launches", activeLaunches}, {"method", threadSetupMethod}};
}

// Tries to resume when a session id is given and otherwise, or on a non-transport failure, starts
// a new thread. The flag in the result is true only for a resumed thread.
kelm::Result<codexThreadSetup> codexClient::startOrResumeThread(const Context& ctx, const Logger& log,
                                                                const ExecOptions& opts) {
  auto lifecycle = [&](std::string_view phase, bool withLatency) {
    LogFields f = {{"phase", phase}};
    for (auto& x : threadSetupFields()) f.push_back(std::move(x));
    if (withLatency) {
      auto latency = std::chrono::round<std::chrono::milliseconds>(clock->Since(threadSetupStarted));
      f.push_back({"latency", FormatDuration(latency)});
      f.push_back({"latency_ms", static_cast<int64_t>(latency.count())});
    }
    log.LogFieldsAt(LogLevel::kInfo, "codex lifecycle", f);
  };

  if (!opts.ResumeSessionID.empty()) {
    ojson params = codexThreadResumeParams(opts);
    // Both fields must be set before lifecycle() runs, since it logs the method and measures
    // latency from the start time.
    threadSetupMethod = "thread/resume";
    threadSetupStarted = clock->Now();
    lifecycle("thread_resume_sent", false);
    auto r = request(ctx, "thread/resume", params);
    if (!r) {
      // With the process gone, silent or not writable, thread/start would meet the same fault. A
      // caller's cancellation is not a transport error: it falls through, and the next request()
      // returns at once with the context's error.
      if (isCodexTransportError(r.error())) {
        log.Warn("codex thread/resume failed due to transport error; not falling back to thread/start",
                 {{"prior_thread_id", opts.ResumeSessionID}, {"error", r.error()}});
        return Fail(Wrap(r.error(), "codex thread/resume failed"));
      }
      log.Warn("codex thread/resume failed; falling back to thread/start",
               {{"prior_thread_id", opts.ResumeSessionID}, {"error", r.error()}});
    } else if (std::string id = extractThreadID(*r); !id.empty()) {
      lifecycle("thread_resume_response", true);
      return codexThreadSetup{id, true};
    } else {
      log.Warn("codex thread/resume returned no thread ID; falling back to thread/start",
               {{"prior_thread_id", opts.ResumeSessionID}});
    }
  }

  ojson params = codexThreadStartParams(opts);
  threadSetupMethod = "thread/start";
  threadSetupStarted = clock->Now();
  lifecycle("thread_start_sent", false);
  auto r = request(ctx, "thread/start", params);
  if (!r) return Fail(Wrap(r.error(), "codex thread/start failed"));
  std::string id = extractThreadID(*r);
  if (id.empty()) return Fail(Errorf("codex thread/start returned no thread ID"));
  lifecycle("thread_start_response", true);
  // Only a newly started thread is named; the resume path returned earlier.
  trySetThreadName(ctx, id, opts.ThreadName, log);
  return codexThreadSetup{id, false};
}

// Best effort: a failure is logged and the thread stays usable, though the caller still waits for
// the answer or the handshake deadline.
void codexClient::trySetThreadName(const Context& ctx, const std::string& threadID, std::string_view name,
                                   const Logger& log) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return;
  auto r = request(ctx, "thread/name/set", {{"threadId", threadID}, {"name", trimmed}});
  if (!r) {
    log.Warn("codex thread/name/set failed; continuing without provider-native thread title",
             {{"thread_id", threadID}, {"error", r.error()}});
  }
}

void codexClient::setThreadID(const std::string& id) {
  std::unique_lock l(threadIDMu);
  threadID = id;
}

std::string codexClient::getThreadID() {
  std::shared_lock l(threadIDMu);
  return threadID;
}

// An empty id clears the active turn but keeps the last one. After "t1" and then "",
// activeTurnID() gives "" and usageTurnID() still gives "t1", so usage can be credited to a
// finished turn.
void codexClient::setActiveTurnID(const std::string& id) {
  std::unique_lock l(turnIDMu);
  if (!id.empty()) lastTurnID = id;
  turnID = id;
}

std::string codexClient::activeTurnID() {
  std::shared_lock l(turnIDMu);
  return turnID;
}

std::string codexClient::usageTurnID() {
  std::shared_lock l(turnIDMu);
  return lastTurnID;
}

// The first error is kept, so later ones cannot hide the original cause.
void codexClient::setTurnError(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard l(turnErrorMu);
  if (turnError.empty()) turnError = text;
}

std::string codexClient::getTurnError() {
  std::lock_guard l(turnErrorMu);
  return turnError;
}

// Reads thread.id: {"thread":{"id":"t1"}} gives "t1". Any other shape gives an empty string, which
// startOrResumeThread() takes as no thread.
std::string extractThreadID(std::string_view rawResult) {
  json v = decode(rawResult);
  if (!v.is_object()) return {};
  auto t = v.find("thread");
  if (t == v.end() || !t->is_object()) return {};
  auto id = t->find("id");
  if (id == t->end() || !id->is_string()) return {};
  return id->get<std::string>();
}

bool isCodexTransportError(const Error& err) {
  if (!err) return false;
  if (Is(err, errCodexProcessExited())) return true;
  if (As<codexHandshakeTimeoutError>(err)) return true;
  // Matches the prefix request() puts on failed writes, so pass the error as request() returned
  // it; text added in front would defeat this test.
  return err.Message().starts_with("write ");
}

// Returns the handshake timeout, which names the method, when that ended the wait; otherwise the
// context's plain error.
Error codexRequestContextError(const Context& ctx) {
  Error cause = Cause(ctx);
  if (As<codexHandshakeTimeoutError>(cause)) return cause;
  return ctx.Err();
}

// Grants the requested "network" and "fileSystem" values unchanged and drops other keys. For
// {"permissions":{"network":{"enabled":true},"fileSystem":null,"x":1}} the answer holds only
// network, with scope "turn", and the warning lists [x]. A null logger silences the warnings but
// leaves the answer the same.
ojson codexPermissionsApprovalResponse(std::string_view rawParams, const Logger* logger) {
  json granted = json::object();  // written with sorted keys, as a map is
  std::vector<std::string> dropped;
  json params = decode(rawParams);
  const json* perms = nullptr;
  std::string why;
  if (!params.is_object()) {
    why = rawParams.empty() ? "no params" : "params are not a JSON object";
  } else if (auto it = params.find("permissions"); it != params.end() && !it->is_null()) {
    if (it->is_object()) {
      // Points into params, which must stay alive and unchanged until the loop below is done.
      perms = &*it;
    } else {
      why = fmt::format("permissions is a JSON {}, not an object", it->type_name());
    }
  }
  if (!why.empty() && logger) {
    logger->Warn("codex: failed to parse permission approval request; granting empty turn-scoped profile",
                 {{"error", why}});
  }
  if (perms) {
    for (const auto& [k, v] : perms->items()) {
      if (k == "network" || k == "fileSystem") {
        if (!v.is_null()) granted[k] = v;
      } else {
        dropped.push_back(k);
      }
    }
  }
  if (!dropped.empty() && logger) {
    std::sort(dropped.begin(), dropped.end());
    logger->Warn(
        "codex: dropping unrecognized permission keys from approval request; add explicit handling if the "
        "app-server protocol expanded",
        {{"keys", fmt::format("[{}]", fmt::join(dropped, " "))}});
  }
  ojson out = ojson::object();
  // Going through text moves the sorted object into the insertion-ordered type with its key order
  // intact.
  out["permissions"] = ojson::parse(granted.dump());
  out["scope"] = "turn";
  return out;
}

ojson codexInitializeParams() {
  return {{"clientInfo", {{"name", "kelm-agent-sdk"}, {"title", "Tevalon Agent SDK"}, {"version", "0.2.0"}}},
          {"capabilities", {{"experimentalApi", true}}}};
}

void applyCodexThinkingLevel(ojson& params, const std::string& level) {
  if (level.empty()) return;
  // "input" is what marks turn parameters, where the level is a top-level "effort". Thread
  // parameters carry it inside config instead, so callers must add "input" before calling this.
  if (params.contains("input")) {
    params["effort"] = level;
    return;
  }
  auto it = params.find("config");
  // A null config, as codexThreadStartParams() sets, is replaced by an object; an existing object
  // keeps its other members.
  if (it == params.end() || !it->is_object()) params["config"] = ojson::object();
  params["config"]["model_reasoning_effort"] = level;
}

ojson codexThreadResumeParams(const ExecOptions& opts) {
  ojson p = ojson::object();
  p["threadId"] = opts.ResumeSessionID;
  p["cwd"] = opts.Cwd;
  // An unset model is sent as an explicit null, whereas an unset service tier is left out
  // altogether.
  p["model"] = opts.Model.empty() ? ojson(nullptr) : ojson(opts.Model);
  p["developerInstructions"] = nullptr;
  applyCodexThinkingLevel(p, opts.ThinkingLevel);
  if (!opts.ServiceTier.empty()) p["serviceTier"] = opts.ServiceTier;
  return p;
}

ojson codexThreadStartParams(const ExecOptions& opts) {
  ojson p = ojson::object();
  p["model"] = opts.Model.empty() ? ojson(nullptr) : ojson(opts.Model);
  p["modelProvider"] = nullptr;
  p["profile"] = nullptr;
  p["cwd"] = opts.Cwd;
  p["approvalPolicy"] = nullptr;
  p["sandbox"] = nullptr;
  // Has to come before applyCodexThinkingLevel(); set afterwards, the null would wipe out the
  // chosen level.
  p["config"] = nullptr;
  p["baseInstructions"] = nullptr;
  p["developerInstructions"] = nullptr;
  p["compactPrompt"] = nullptr;
  p["includeApplyPatchTool"] = nullptr;
  p["experimentalRawEvents"] = false;
  p["persistExtendedHistory"] = true;
  applyCodexThinkingLevel(p, opts.ThinkingLevel);
  if (!opts.ServiceTier.empty()) p["serviceTier"] = opts.ServiceTier;
  return p;
}

ojson codexTurnStartParams(const std::string& threadID, const std::string& prompt, const ExecOptions& opts,
                           bool resumed) {
  // The notice goes in front only when a resume was expected but a new thread was started. A
  // resumed thread, or a run that expected no resume, gets the prompt alone.
  std::string text = opts.ResumeExpected && !resumed ? opts.ResumeContinuityNotice + prompt : prompt;
  ojson p = ojson::object();
  p["threadId"] = threadID;
  p["input"] = ojson::array({{{"type", "text"}, {"text", text}}});
  applyCodexThinkingLevel(p, opts.ThinkingLevel);
  if (!opts.ServiceTier.empty()) p["serviceTier"] = opts.ServiceTier;
  return p;
}

// Blocks until the output ends or fails, and then marks the process as exited. The initial buffer
// is capped at maxLine, so a small limit is not exceeded from the outset.
void readCodexStdout(codexClient& client, lineScanner::ReadFunc read, std::size_t maxLine) {
  lineScanner sc(std::move(read), std::min(kLineBufferInitial, maxLine), maxLine);
  while (auto line = sc.Next()) {
    std::string_view t = TrimSpace(*line);
    if (!t.empty()) client.handleLine(t);
  }
  // Flushed before the exit is announced, so message text still held back is handed on before
  // waiting requests are woken with an error.
  client.flushAgentMessageDeltas();
  if (sc.err()) {
    client.markProcessExited(Error::Make<codexExitReadError>(sc.err()));
  } else {
    client.markProcessExited(errCodexProcessExited());
  }
}

}  // namespace kelm::agent
