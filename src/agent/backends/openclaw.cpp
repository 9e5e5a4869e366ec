/*
 * Runs the openclaw program once per prompt and turns its standard output into messages, a result
 * and token usage. Execute checks the executable and its version, builds the arguments and starts
 * the child; the worker then collects the output, interprets it, waits for the child and reports.
 * Output is tried as one result document first, then line by line as events or results, and is
 * taken as plain text when no line was either. JSON is read in a single pass where possible and by
 * the general decoder otherwise, and the two have to agree. A reader thread fills a locked buffer
 * that the collecting loop watches.
 */
#include "agent/backends/openclaw.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <thread>

#include "agent/process/child_env.h"
#include "agent/process/command.h"
#include "agent/process/command_log.h"
#include "agent/process/exec_format.h"
#include "agent/process/launch_args.h"
#include "agent/line_scanner.h"
#include "agent/process/process_tree.h"
#include "agent/process/run_owned.h"
#include "agent/process/script_shim.h"
#include "agent/stream/json_fields.h"
#include "agent/stream/stream_run.h"
#include "agent/version.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "base/thread_start.h"
#include "platform/process.h"

namespace kelm::agent {

namespace {

using json = nlohmann::json;

constexpr const char* kOpenclawAgent = "openclaw";
constexpr Duration kVersionProbeLimit = std::chrono::seconds(10);
// How long a descendant may hold the output pipes open before Wait gives up with ErrWaitDelay.
// runWorker forgives that error when the parsed result is complete.
constexpr Duration kOpenclawWaitDelay = std::chrono::milliseconds(500);
// Stands in when the caller's window is zero or negative.
constexpr Duration kDefaultQuietWindow = std::chrono::seconds(2);
// Bounds how late a finished result is noticed after the quiet window, and how often the whole
// buffer is parsed again while the program stays silent.
constexpr Duration kOpenclawCollectTick = std::chrono::milliseconds(100);
constexpr std::size_t kReadChunk = 32 * 1024;

// A member of a decoded record: the exact name first, else one that
// matches without regard to letter case (records are read leniently).
const json* openclawField(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  // An exact name ends the search even when its value is null: {"Usage":{},"usage":null} reads as
  // having no usage.
  if (auto it = o.find(key); it != o.end()) return it->is_null() ? nullptr : &*it;
  // nlohmann::json keeps its members sorted by key, so among several loose matches the first in
  // key order wins, not the first in the text.
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (JSONNameEqualFold(it.key(), key)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}
// A string member; false when present with another type.
bool text(const json& o, std::string_view key, std::string& out) {
  const json* v = openclawField(o, key);
  // An absent or null member counts as success and leaves out untouched.
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// One event as filled in by either reader. The general reader sets the pointers, which lead into
// the decoded tree; the single-pass reader sets the raw views, which lead into the line. The event
// is therefore usable only while that tree or line lives.
struct openclawEvent {
  std::string type, sessionId, text, tool, callId, phase, message;
  const json* input = nullptr;
  const json* usage = nullptr;
  // Raw member text instead, when the event was read in one pass.
  std::string_view inputRaw, usageRaw;
  // Filled by the general reader only, because the single-pass reader turns down lines with an
  // error member.
  std::string errName, errDataMessage, errMessage;
};

bool openclawDecodeEvent(const json& j, openclawEvent& e) {
  if (!j.is_object()) return false;
  // One member of the wrong type disqualifies the whole line, so {"type":"text","text":5} is not
  // an event. The checks stop at the first mismatch and may leave e partly filled.
  if (!text(j, "type", e.type) || !text(j, "sessionId", e.sessionId) || !text(j, "text", e.text) ||
      !text(j, "tool", e.tool) || !text(j, "callId", e.callId) || !text(j, "phase", e.phase) ||
      !text(j, "message", e.message)) {
    return false;
  }
  // Any type is accepted for input, and the consumer looks for an object itself; usage must be an
  // object or the line is no event.
  e.input = openclawField(j, "input");
  e.usage = openclawField(j, "usage");
  if (e.usage && !e.usage->is_object()) return false;
  if (const json* err = openclawField(j, "error")) {
    if (!err->is_object() || !text(*err, "name", e.errName) || !text(*err, "message", e.errMessage)) return false;
    if (const json* data = openclawField(*err, "data")) {
      if (!data->is_object() || !text(*data, "message", e.errDataMessage)) return false;
    }
  }
  return true;
}

// ---- the single-pass reading of event lines ----
//
// An event line is read from its text when that gives what the decoded
// tree would: a strict JSON object, not nested too deep, whose members the
// event uses are found by their exact names. A member that only matches
// ignoring letter case (or under an escaped key), an error member, or a
// member of another type sends the line to the general reader.

// The member openclawField would pick, raw; empty when there is none or it
// is null; nullopt when only the general reader can tell.
std::optional<std::string_view> rawOpenclawField(const jsonFields& f, std::string_view key) {
  return jsonExactOrFoldedField(f, key);
}

// openclawInt64 of the value the general reader builds from raw: integers
// beyond +-2^53 and "-0" are floats there.
int64_t rawOpenclawInt64(std::string_view raw) {
  if (jsonKindOf(raw) != jsonKind::number) return 0;
  double d = 0;
  // Without a point or an exponent the text is a plain integer and is parsed exactly; anything
  // else goes through double.
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec == std::errc() && end == raw.data() + raw.size()) {
      // The magnitude is taken in unsigned arithmetic, since negating the smallest int64_t would
      // overflow.
      const uint64_t mag = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      // 9007199254740992 (2^53) is returned as it is, while 9007199254740993 passes through double
      // and comes back as 9007199254740992, just as in the general reader.
      if (mag <= (uint64_t{1} << 53)) return v;
      d = static_cast<double>(v);
    } else {
      return 0;  // beyond 64 bits: a float above the cut-off below
    }
  } else {
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
    if (ec != std::errc() || end != raw.data() + raw.size()) return 0;
  }
  // Cuts toward zero: "1.5e3" gives 1500 and "-2.7" gives -2. The limit on the next line has to
  // match openclawInt64 and keeps the cast inside the range of int64_t.
  d = std::trunc(d);
  if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
  return static_cast<int64_t>(d);
}

int64_t rawOpenclawInt64FirstOf(const jsonFields& f, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    // Zero counts as missing, so {"input":0,"inputTokens":12} gives 12.
    if (int64_t n = rawOpenclawInt64(f.exact(k)); n != 0) return n;
  }
  return 0;
}

// parseOpenclawUsage of a raw object.
TokenUsage rawOpenclawUsage(std::string_view raw) {
  auto f = jsonFields::split(raw);
  if (!f) return {};
  return TokenUsage{
      .InputTokens = rawOpenclawInt64FirstOf(*f, {"input", "inputTokens", "input_tokens"}),
      .OutputTokens = rawOpenclawInt64FirstOf(*f, {"output", "outputTokens", "output_tokens"}),
      .CacheReadTokens = rawOpenclawInt64FirstOf(
          *f, {"cacheRead", "cachedInputTokens", "cached_input_tokens", "cache_read", "cache_read_input_tokens"}),
      .CacheWriteTokens = rawOpenclawInt64FirstOf(
          *f, {"cacheWrite", "cacheCreationInputTokens", "cache_creation_input_tokens", "cache_write"}),
  };
}

// tryParseOpenclawEvent and openclawDecodeEvent in one pass; false when the
// line is for the general reader (e may then hold part of the event).
bool fastOpenclawEvent(std::string_view line, openclawEvent& e) {
  if (!line.starts_with("{")) return false;
  // Nesting beyond the general reader's limit is its to report.
  auto f = jsonFields::decodeStrict(line, kMaxJSONDepth);
  if (!f) return false;
  bool general = false;
  auto field = [&](std::string_view key) {
    auto v = rawOpenclawField(*f, key);
    // Only noted here: the caller sees an empty view and goes on as if the member were absent, and
    // the flag turns the line down at the end.
    if (!v) general = true;
    return v.value_or(std::string_view());
  };
  auto text = [&](std::string_view key, std::string& out) { return jsonReadText(field(key), out); };
  if (!text("type", e.type) || !text("sessionId", e.sessionId) || !text("text", e.text) || !text("tool", e.tool) ||
      !text("callId", e.callId) || !text("phase", e.phase) || !text("message", e.message)) {
    return false;
  }
  e.inputRaw = field("input");
  e.usageRaw = field("usage");
  // The general reader refuses such a line as an event, so the decision is left to it.
  if (!e.usageRaw.empty() && jsonKindOf(e.usageRaw) != jsonKind::object) return false;
  if (!field("error").empty()) return false;
  return !general && !e.type.empty();
}

// False only when tryParseOpenclawResult(t) is sure to find no result: the
// first value of t is a strict JSON object with neither a payloads nor a
// meta member. Spares reading a whole buffer of events as one document.
bool openclawResultCandidate(std::string_view t) {
  // Finds the end of the first value by counting brackets outside strings. In a buffer of events
  // the scan ends with the first event, which has neither member, and the rest is never looked at.
  // Bracket kinds are not compared here, as the strict decoding below rejects a mismatch.
  size_t depth = 0, i = 0;
  bool inString = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Testing for zero first keeps the unsigned depth from wrapping on a stray closing bracket.
      if (depth == 0 || --depth == 0) break;
    }
  }
  // No complete value was found, so the general reader has to decide.
  if (i >= t.size()) return true;
  auto f = jsonFields::decodeStrict(t.substr(0, i + 1));
  if (!f) return true;
  for (const auto& m : f->members()) {
    // An escaped key may spell one of the names without looking like it, so it counts as a
    // possible match.
    if (m.escaped || JSONNameEqualFold(m.key, "payloads") || JSONNameEqualFold(m.key, "meta")) return true;
    for (char c : m.key) {
      // Unicode folding can pair a non-ASCII letter with an ASCII one, as the long s (U+017F) with
      // s, so such keys are left to the general reader.
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
  }
  return false;
}

std::string errorMessage(const openclawEvent& e) {
  // Runs from the innermost error text outward to the event's own members:
  // {"error":{"name":"E","message":"bad"}} gives "bad". The fallback means a failed outcome never
  // has an empty text.
  for (const std::string* s : {&e.errDataMessage, &e.errMessage, &e.errName, &e.text, &e.message}) {
    if (!s->empty()) return *s;
  }
  return "unknown openclaw error";
}

// Compiled on first use, which C++ makes thread-safe for a local static, and never destroyed, so
// it stays valid for threads still running at exit.
const RE2& openclawVersionPattern() {
  // The whole dotted triple is the one capture read.
  static const RE2* re = new RE2(R"(((\d+)\.(\d+)\.(\d+)))");
  return *re;
}

// The whole part of a number, 0 for any other type. A double beyond the range of int64_t must not
// be cast, as that is undefined, so anything above 9.2e18 in size becomes 0 as well.
int64_t openclawInt64(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Adds a document's payload texts to output (sending each) and takes what
// its agentMeta names.
openclawOutcome buildOpenclawEventResult(const json& doc, std::string& output, Chan<Message>& messages,
                                         std::atomic<int64_t>* dropped) {
  openclawOutcome o;
  if (const json* payloads = openclawField(doc, "payloads"); payloads && payloads->is_array()) {
    for (const auto& p : *payloads) {
      std::string t;
      // A payload that is malformed or has no text is skipped without spoiling the rest of the
      // document.
      if (!p.is_object() || !text(p, "text", t) || t.empty()) continue;
      // Texts are joined without a separator: payloads "a" and "b" give "ab".
      output += t;
      trySend(messages, Message{.Type = MessageText, .Content = t}, dropped);
    }
  }
  if (const json* meta = openclawField(doc, "meta"); meta && meta->is_object()) {
    if (const json* agent = openclawField(*meta, "agentMeta"); agent && agent->is_object()) {
      if (const json* sid = openclawField(*agent, "sessionId"); sid && sid->is_string()) o.sessionID = sid->get<std::string>();
      if (const json* model = openclawField(*agent, "model"); model && model->is_string()) {
        o.model = std::string(TrimSpace(model->get<std::string>()));
      }
      if (const json* usage = openclawField(*agent, "usage"); usage && usage->is_object()) o.usage = parseOpenclawUsage(*usage);
    }
  }
  // output belongs to the caller and may already hold text from earlier lines, so this is the
  // total so far and not just this document's share.
  o.output = output;
  return o;
}

// Tells real usage from an empty record. Only the four token counters are looked at.
bool positive(const TokenUsage& u) {
  return u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheReadTokens > 0 || u.CacheWriteTokens > 0;
}

// The line scanner wants a pipe; collected bytes are read from a string.
std::vector<std::string_view> splitTrimmedLines(std::string_view text) {
  // The lines are views into text and must not outlive it.
  std::vector<std::string_view> lines;
  size_t start = 0;
  // After a final newline start equals the size, which substr permits; the empty piece is then
  // dropped. "a\n\n b\n" gives "a" and "b".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The state of one run on the streaming template. quiet and cap are set by Execute before the
// workers start; dropped is handed to every trySend and reported when the run finishes.
struct openclawRun : streamRun {
  Duration quiet{0};
  std::size_t cap = kOpenclawOutputCap;
  std::atomic<int64_t> dropped{0};

  // The child gets no standard input, so success is reported at once to whoever waits for the
  // writer.
  void inputWriter() override { inputResult.try_send(Error()); }
  void runWorker() override;
};

// Interprets the output before waiting for the child, so that a program which has delivered its
// result but hangs can be stopped instead of awaited. finish comes last, once the helper threads
// are joined.
void openclawRun::runWorker() {
  const TimePoint start = clock->Now();
  watcher.Watch(pipeOnlyWatch());
  std::thread reader;
  // The thread is handed back through reader because it can outlive this call: after an early
  // result it may still be blocked on the pipe.
  auto read = readOpenclawStdout(stdoutPipe, quiet, *clock, cap, reader);
  if (!read) {
    // Nothing reads the child's output: the run ends here, with its tree.
    cancel();
    stdoutPipe->Abandon();
    (void)cmd->Wait();
    finished->close();
    releaseProcessGroup(*cmd);
    watcher.Join();
    if (inputThread.joinable()) inputThread.join();
    streamFinal fin{.status = ResultFailed, .error = "openclaw stdout reader: " + read.error().Message()};
    finish(std::move(fin), clock->Now() - start, "", {}, {}, dropped.load());
    return;
  }
  openclawStdout collected = std::move(*read);
  openclawOutcome out = interpretOpenclawOutput(collected, *session.Messages, log, &dropped);
  // In both cases the child may still be running and would not end by itself.
  const bool stopEarly = out.deliveredBeforeExit || out.overflow;
  if (out.deliveredBeforeExit) {
    log.Warn("openclaw delivered its result but did not exit; treating the complete result as the protocol boundary",
             {{"pid", cmd->Pid()}});
  }
  // Ending the run context ends the tree through the command's cancel hook.
  if (stopEarly) cancel();
  Error waitErr;
  if (auto st = cmd->Wait(); !st) waitErr = st.error();
  finished->close();
  releaseProcessGroup(*cmd);
  watcher.Join();
  // Joined only after the tree has been ended and waited for; before that, the join could block
  // for as long as the child kept the pipe open.
  if (reader.joinable()) reader.join();
  if (inputThread.joinable()) inputThread.join();
  const Duration duration = clock->Now() - start;

  streamFinal fin{.status = out.status, .output = out.output, .error = out.errorText};
  // After an early stop the context and exit errors stem from the cancel above, so they are not
  // held against the result.
  if (!stopEarly) {
    // A context that ended by itself overrides the parsed status, even a completed one. An exit
    // error overrides only a completed one, so a failure the program reported keeps its own text.
    // The output is kept in every case.
    const Error ctxErr = ctx.Err();
    if (ctxErr && Is(ctxErr, ErrDeadlineExceeded())) {
      fin.status = ResultTimeout;
      fin.error = fmt::format("openclaw timed out after {}", FormatDuration(opts.Timeout));
    } else if (ctxErr) {
      fin.status = ResultAborted;
      fin.error = "execution cancelled";
    } else if (waitErr && Is(waitErr, platform::ErrWaitDelay()) && out.status == ResultCompleted) {
      log.Warn(
          "openclaw exited cleanly but a descendant held a pipe past WaitDelay; delivering the parsed result and "
          "dropping the stderr tail",
          {{"pid", cmd->Pid()}});
    } else if (waitErr && out.status == ResultCompleted) {
      fin.status = ResultFailed;
      fin.error = "openclaw exited with error: " + waitErr.Message();
    }
  }
  usageMap usage;
  if (positive(out.usage)) {
    // Filed under the model the output named, else the one asked for, else "unknown". Without a
    // positive counter there is no entry at all.
    usage[!out.model.empty() ? out.model : (!opts.Model.empty() ? opts.Model : "unknown")] = out.usage;
  }
  finish(std::move(fin), duration, out.sessionID, {}, std::move(usage), dropped.load());
}

}  // namespace

// The readers below, with the single-pass reading on or (for comparison)
// off.
static std::optional<json> tryParseOpenclawResultVia(std::string_view t, bool singlePass);
static std::optional<json> parseWholeBufferOpenclawResultVia(std::string_view whole, bool singlePass);
static openclawOutcome interpretOpenclawOutputVia(const openclawStdout& collected, Chan<Message>& messages,
                                                  const Logger& log, std::atomic<int64_t>* dropped, bool singlePass);

std::string parseOpenclawVersion(std::string_view output) {
  std::string match;
  // Takes the first dotted triple anywhere in the output: "tool v1.2.3-rc1" gives "1.2.3", while
  // "1.2" gives an empty string.
  if (!RE2::PartialMatch(output, openclawVersionPattern(), &match)) return {};
  return match;
}

int compareOpenclawVersion(std::string_view a, std::string_view b) {
  // Pieces are compared as numbers, so 1.10.0 is above 1.9.0. A missing or non-numeric piece
  // counts as 0, which makes "1.2" equal to "1.2.0".
  auto pieces = [](std::string_view s) {
    std::array<int64_t, 3> p{0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      size_t dot = s.find('.');
      std::string_view piece = i < 2 ? s.substr(0, dot) : s;
      int64_t n = 0;
      auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      p[i] = (ec == std::errc() && ptr == piece.data() + piece.size()) ? n : 0;
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
    }
    return p;
  };
  auto pa = pieces(a), pb = pieces(b);
  for (int i = 0; i < 3; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

Error checkOpenclawVersion(const Context& ctx, const std::string& exe, const std::vector<std::string>& prefix,
                           const Logger* logger, Duration waitDelay) {
  // Built with the launch prefix, so the probe goes through the same launcher as the real run.
  Command command = NewCommand(exe, prefix);
  if (logger) command.logger = *logger;
  auto [probeCtx, cancel] = WithTimeout(ctx, kVersionProbeLimit);
  auto cmd = command.exec(probeCtx, {"--version"});
  hideAgentWindow(*cmd);
  cmd->WaitDelay = waitDelay;  // runOwned puts the default in for zero
  auto [output, err] = combinedOutputOwned(*cmd, logger);
  cancel();
  // Parsed before the error is judged, because a probe that failed may still have printed its
  // version; salvageProbeAnswer is told whether it did.
  const std::string version = parseOpenclawVersion(output);
  if (err && !salvageProbeAnswer(exe, prefix, logger, "--version", !version.empty(), err)) {
    return Wrap(ExplainExecError(err), "openclaw --version failed");
  }
  if (version.empty()) {
    return Errorf("could not parse openclaw version from output: {}", Quote(TrimSpace(output)));
  }
  // The minimum version itself is accepted.
  if (compareOpenclawVersion(version, kOpenclawMinimumVersion) < 0) {
    return Errorf(
        "openclaw {} is below the minimum supported version {}. Run `openclaw update` to upgrade and try again.",
        version, kOpenclawMinimumVersion);
  }
  return {};
}

bool customArgsContains(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    // "--agent" matches "--agent" and "--agent=x" but not "--agents". The size test comes first so
    // that the index stays in range.
    if (a == flag || (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=')) return true;
  }
  return false;
}

std::vector<std::string> buildOpenclawArgs(const std::string& prompt, const std::string& sessionID,
                                           const Logger* logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"agent"};
  if (opts.OpenclawMode != "gateway") args.push_back("--local");
  args.insert(args.end(), {"--json", "--session-id", sessionID});
  if (opts.Timeout > Duration::zero()) {
    args.push_back("--timeout");
    // Whole seconds, cut and not rounded: a limit of 90.5 s is passed as "90".
    args.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opts.Timeout).count()));
  }
  const blockedArgTable* registered = blockedArgsFor(kOpenclawAgent);
  auto kept = filterCustomArgs(opts.CustomArgs, registered ? *registered : blockedArgTable{}, logger);
  // Looks at the arguments left after filtering, so an --agent that was filtered out does not
  // suppress the model. One that was kept takes its place.
  if (!opts.Model.empty() && !customArgsContains(kept, "--agent")) {
    args.push_back("--agent");
    args.push_back(opts.Model);
  }
  args.insert(args.end(), kept.begin(), kept.end());
  args.push_back("--message");
  // The system prompt travels in the same argument, ahead of the prompt and parted from it by a
  // blank line.
  args.push_back(opts.SystemPrompt.empty() ? prompt : opts.SystemPrompt + "\n\n" + prompt);
  return args;
}

// A thread does the blocking reads while this loop wakes on each tick, so a complete result is
// noticed even if the pipe never closes. It returns at end of output, on a read error, past the
// cap, or when a quiet buffer parses as a result. In the last case the thread is still reading,
// and the caller must end the child and join it.
kelm::Result<openclawStdout> readOpenclawStdout(const std::shared_ptr<platform::PipeReader>& out, Duration quiet,
                                                Clock& clock, std::size_t cap, std::thread& reader) {
  if (quiet <= Duration::zero()) quiet = kDefaultQuietWindow;
  struct shared {
    std::mutex mu;
    std::string bytes;
    TimePoint lastRead;
    Error err;
    bool done = false;
    bool overflow = false;
    Chan<std::monostate> finished{0};
  };
  // Shared ownership, because the thread goes on using this after an early return. The clock is
  // captured by reference and has to outlive the thread too.
  auto st = std::make_shared<shared>();
  st->lastRead = clock.Now();
  auto made = StartThread([st, out, cap, &clock] {
    std::string buf(kReadChunk, '\0');
    for (;;) {
      auto n = out->Read(buf.data(), buf.size());
      // Taken after the read returns, so the collecting loop is never locked out while the pipe is
      // idle.
      std::lock_guard l(st->mu);
      // A read of zero bytes is the normal end of output; only a failed read leaves an error.
      if (!n || *n == 0) {
        if (!n) st->err = n.error();
        break;
      }
      // The chunk that would cross the cap is not stored, so the buffer never exceeds it; filling
      // it exactly is allowed.
      if (st->bytes.size() + *n > cap) {
        st->overflow = true;
        break;
      }
      st->bytes.append(buf.data(), *n);
      st->lastRead = clock.Now();
    }
    {
      // Leaving the loop released the lock, so taking it again cannot deadlock. done is set before
      // the channel closes, so a loop woken by the close finds it set.
      std::lock_guard l(st->mu);
      st->done = true;
    }
    st->finished.close();
  });
  if (!made) return Fail(made.error());
  reader = std::move(*made);

  auto ticker = clock.NewTicker(kOpenclawCollectTick);
  for (;;) {
    bool tick = false;
    (void)Select(Background(), {RecvCase(st->finished, [](std::optional<std::monostate>) {}),
                                RecvCase(ticker->C(), [&tick](std::optional<TimePoint>) { tick = true; })});
    std::string copy;
    {
      std::lock_guard l(st->mu);
      // Checked before the quiet window, so output that ended normally is not reported as early.
      if (st->done) {
        ticker->Stop();
        return openclawStdout{.bytes = st->bytes, .overflow = st->overflow, .err = st->err};
      }
      // With a window of 2 s and the last bytes at 5 s, the first attempt to parse comes with the
      // first tick from 7 s on.
      if (!tick || st->bytes.empty() || clock.Now() - st->lastRead < quiet) continue;
      // Parsing works on a copy outside the lock, so the reader can go on storing bytes. If the
      // text is not a complete result yet, the loop simply tries again later.
      copy = st->bytes;
    }
    if (parseWholeBufferOpenclawResult(copy)) {
      ticker->Stop();
      return openclawStdout{.bytes = std::move(copy), .early = true};
    }
  }
}

std::optional<json> tryParseOpenclawResult(std::string_view t) { return tryParseOpenclawResultVia(t, true); }

std::optional<json> tryParseOpenclawResultVia(std::string_view t, bool singlePass) {
  if (!t.starts_with("{") || (singlePass && !openclawResultCandidate(t))) return std::nullopt;
  auto doc = DecodeJSON(t);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json* payloads = openclawField(*doc, "payloads");
  // A payloads member of another type means this is some other document, so it is refused rather
  // than read in part.
  if (payloads && !payloads->is_array()) return std::nullopt;
  int64_t durationMs = 0;
  if (const json* meta = openclawField(*doc, "meta")) {
    if (!meta->is_object()) return std::nullopt;
    if (const json* d = openclawField(*meta, "durationMs")) {
      if (!d->is_number()) return std::nullopt;
      durationMs = openclawInt64(*d);
    }
  }
  // Keeps arbitrary JSON objects from passing as results. {"payloads":[]} and
  // {"meta":{"durationMs":12}} pass, {"meta":{}} does not.
  if (!payloads && durationMs == 0) return std::nullopt;
  return std::move(*doc);
}

std::optional<json> tryParseOpenclawEvent(std::string_view t) {
  if (!t.starts_with("{")) return std::nullopt;
  auto doc = DecodeJSON(t);
  // Decoded only as a check. Its pointers lead into doc, which is moved out below, so the caller
  // decodes again from the tree it receives.
  openclawEvent e;
  if (!doc || !openclawDecodeEvent(*doc, e) || e.type.empty()) return std::nullopt;
  return std::move(*doc);
}

std::optional<json> parseWholeBufferOpenclawResult(std::string_view whole) {
  return parseWholeBufferOpenclawResultVia(whole, true);
}

std::optional<json> parseWholeBufferOpenclawResultVia(std::string_view whole, bool singlePass) {
  std::string_view t = TrimSpace(whole);
  if (t.empty()) return std::nullopt;
  if (auto doc = tryParseOpenclawResultVia(t, singlePass)) return doc;
  size_t start = 0;
  while (start < t.size()) {
    // Skips log lines printed ahead of the document. The brace must be the first character of its
    // line, and only the first such line is tried, together with everything after it.
    if (t[start] == '{') return tryParseOpenclawResultVia(TrimSpace(t.substr(start)), singlePass);
    size_t nl = t.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

int64_t openclawInt64FirstOf(const json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return 0;
  for (auto k : keys) {
    // Looks up exact names only, unlike openclawField, in step with the single-pass counterpart.
    auto it = object.find(k);
    if (it == object.end()) continue;
    if (int64_t n = openclawInt64(*it); n != 0) return n;
  }
  return 0;
}

// The key lists and their order must match rawOpenclawUsage, since either function may count the
// same kind of line.
TokenUsage parseOpenclawUsage(const json& u) {
  return TokenUsage{
      .InputTokens = openclawInt64FirstOf(u, {"input", "inputTokens", "input_tokens"}),
      .OutputTokens = openclawInt64FirstOf(u, {"output", "outputTokens", "output_tokens"}),
      .CacheReadTokens = openclawInt64FirstOf(
          u, {"cacheRead", "cachedInputTokens", "cached_input_tokens", "cache_read", "cache_read_input_tokens"}),
      .CacheWriteTokens =
          openclawInt64FirstOf(u, {"cacheWrite", "cacheCreationInputTokens", "cache_creation_input_tokens", "cache_write"}),
  };
}

openclawOutcome interpretOpenclawOutput(const openclawStdout& collected, Chan<Message>& messages, const Logger& log,
                                        std::atomic<int64_t>* dropped) {
  return interpretOpenclawOutputVia(collected, messages, log, dropped, true);
}

openclawOutcome interpretOpenclawOutputGeneral(const openclawStdout& collected, Chan<Message>& messages,
                                               const Logger& log) {
  return interpretOpenclawOutputVia(collected, messages, log, nullptr, false);
}

openclawOutcome interpretOpenclawOutputVia(const openclawStdout& collected, Chan<Message>& messages, const Logger& log,
                                           std::atomic<int64_t>* dropped, bool singlePass) {
  // Judged before the bytes are looked at: output that was cut off is not interpreted, even if it
  // holds complete events.
  if (collected.overflow) {
    openclawOutcome o;
    o.status = ResultFailed;
    o.errorText = fmt::format("openclaw printed more than {} MiB on standard output; the program was stopped",
                              kOpenclawOutputCap >> 20);
    o.overflow = true;
    return o;
  }
  if (collected.err) {
    return openclawOutcome{.status = ResultFailed, .errorText = "read stdout: " + collected.err.Message()};
  }
  std::string output;
  // Tried before the lines because a result may be spread over several of them.
  if (auto doc = parseWholeBufferOpenclawResultVia(collected.bytes, singlePass)) {
    openclawOutcome o = buildOpenclawEventResult(*doc, output, messages, dropped);
    // Only this branch can follow an early return, as the reader stops early only for a buffer
    // that parses as a whole result.
    o.deliveredBeforeExit = collected.early;
    return o;
  }

  openclawOutcome o;
  // Set by the first event or result line; from then on the plain text is no longer a candidate
  // for the answer.
  bool seen = false;
  std::string plain;
  for (std::string_view line : splitTrimmedLines(collected.bytes)) {
    if (line.size() > kLineBufferMax) {
      return openclawOutcome{.status = ResultFailed, .errorText = "read stdout: token too long"};
    }
    openclawEvent e;
    std::optional<json> ev;
    bool isEvent = singlePass && fastOpenclawEvent(line, e);
    if (!isEvent) {
      // The single-pass reader may have filled some members before giving up, so the event starts
      // over empty.
      e = openclawEvent{};
      ev = tryParseOpenclawEvent(line);
      isEvent = ev && openclawDecodeEvent(*ev, e);
    }
    if (isEvent) {
      seen = true;
      // The last id named wins, whether an event or a result document gave it.
      if (!e.sessionId.empty()) o.sessionID = e.sessionId;
      if (e.type == "text") {
        if (!e.text.empty()) {
          output += e.text;
          trySend(messages, Message{.Type = MessageText, .Content = e.text}, dropped);
        }
      } else if (e.type == "tool_use") {
        Message m{.Type = MessageToolUse, .Tool = e.tool, .CallID = e.callId};
        if (e.input && e.input->is_object()) {
          for (const auto& [k, v] : e.input->items()) m.Input.emplace(k, v);
        } else if (jsonKindOf(e.inputRaw) == jsonKind::object) {
          // Tool input keeps the general reader's values; it is small.
          if (auto input = DecodeJSON(e.inputRaw); input && input->is_object()) {
            for (const auto& [k, v] : input->items()) m.Input.emplace(k, v);
          }
        }
        trySend(messages, std::move(m), dropped);
      } else if (e.type == "tool_result") {
        trySend(messages, Message{.Type = MessageToolResult, .Tool = e.tool, .CallID = e.callId, .Output = e.text},
                dropped);
      } else if (e.type == "step_start") {
        trySend(messages, Message{.Type = MessageStatus, .Status = "running"}, dropped);
      } else if (e.type == "step_finish") {
        if (e.usage || !e.usageRaw.empty()) {
          TokenUsage u = e.usage ? parseOpenclawUsage(*e.usage) : rawOpenclawUsage(e.usageRaw);
          // Each finished step adds its own share, whereas a result document further down replaces
          // the sum: steps of 10 and 5 input tokens make 15, and a later document saying 40 makes
          // it 40.
          o.usage.InputTokens += u.InputTokens;
          o.usage.OutputTokens += u.OutputTokens;
          o.usage.CacheReadTokens += u.CacheReadTokens;
          o.usage.CacheWriteTokens += u.CacheWriteTokens;
        }
      } else if (e.type == "error" ||
                 (e.type == "lifecycle" && (e.phase == "error" || e.phase == "failed" || e.phase == "cancelled"))) {
        const std::string msg = errorMessage(e);
        if (e.type == "error") {
          log.Warn("openclaw error event", {{"error", msg}});
        } else {
          log.Warn("openclaw lifecycle failure", {{"phase", e.phase}, {"error", msg}});
        }
        trySend(messages, Message{.Type = MessageError, .Content = msg}, dropped);
        // Nothing later in the loop sets the status back, not even a result document; a further
        // error only replaces the text.
        o.status = ResultFailed;
        o.errorText = msg;
      }
    } else if (auto doc = tryParseOpenclawResultVia(line, singlePass)) {
      seen = true;
      openclawOutcome r = buildOpenclawEventResult(*doc, output, messages, dropped);
      if (positive(r.usage)) o.usage = r.usage;
      if (!r.sessionID.empty()) o.sessionID = r.sessionID;
      if (!r.model.empty()) o.model = r.model;
    } else {
      log.Debug("[openclaw:stdout] " + std::string(line));
      // Unrecognised lines are kept in case the whole output turns out to be plain text.
      if (!plain.empty()) plain += '\n';
      plain += line;
    }
  }
  // Once something structured was seen, the plain lines are left out of the result and appear only
  // in the debug log.
  if (seen) {
    o.output = std::move(output);
    return o;
  }
  std::string_view rest = TrimSpace(plain);
  if (rest.empty()) return openclawOutcome{.status = ResultFailed, .errorText = "openclaw returned no parseable output"};
  return openclawOutcome{.status = ResultCompleted, .output = std::string(rest)};
}

kelm::Result<Session> openclawBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<openclawRun>();
  run->init(kOpenclawAgent, cfg, std::move(opts), prompt, clock);
  run->checkResumeRejection = false;
  run->connectStdin = false;
  run->trustedArgs = {{.index = 0, .value = "agent"}};
  run->quiet = quietWindow;
  // A cap of zero keeps the default.
  if (outputCap > 0) run->cap = outputCap;
  const Logger& log = run->log;
  // opts was moved into the run above, so from here on the options must be read through the run.
  const ExecOptions& o = run->opts;

  const std::string exe = cfg.ExecutablePath.empty() ? kOpenclawAgent : cfg.ExecutablePath;
  auto found = platform::LookPath(exe);
  if (!found) return Fail(Wrapf(found.error(), "openclaw executable not found at {}", Quote(exe)));
  // The prompt is an argument: a command script would hand it to cmd.exe
  // to parse again.
  if (Error refused = refuseCommandScriptPrompt(kOpenclawAgent, *found, os)) return Fail(std::move(refused));
  // Runs on the parent context, before the run's own is made, so the probe does not use up
  // opts.Timeout.
  if (Error e = checkOpenclawVersion(parent, exe, cfg.LaunchPrefix, &log, versionProbeWaitDelay)) return Fail(std::move(e));
  std::tie(run->ctx, run->cancel) = runContext(parent, o.Timeout, *run->clock);

  // The id goes to the program either way. A fresh one is built from the wall clock in
  // nanoseconds, which keeps runs started at different moments apart.
  const std::string sessionID =
      !o.ResumeSessionID.empty()
          ? o.ResumeSessionID
          : fmt::format("kelm-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  std::vector<std::string> args = buildOpenclawArgs(prompt, sessionID, &log, o);
  run->cmd = commandAt(cfg, exe).exec(run->ctx, args);
  run->configureCommand(args, kOpenclawWaitDelay);
  run->cmd->Env = buildEnv(cfg.Env);
  run->stderrSink = newLogWriter(log, kOpenclawAgent);

  // The run is set up by now, so a failed start is reported through it rather than by a bare Fail
  // as above.
  if (Error e = run->startChild()) return run->failLaunch(std::move(e));
  return streamRun::startWorkers(run);
}

std::unique_ptr<Backend> newOpenclawBackend(Config cfg) { return std::make_unique<openclawBackend>(std::move(cfg)); }

}  // namespace kelm::agent
