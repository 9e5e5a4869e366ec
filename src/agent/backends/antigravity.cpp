/*
 * Runs the `agy` command line program as an agent backend: it builds the arguments, starts the
 * child with a log file of its own and turns stdout lines into messages and a final Result. A line
 * goes to a single-pass reader first and to a general JSON reader when the first cannot decide;
 * both fill the same event record, which then updates one state for the run. After the stream
 * ends, status, output and usage are settled from that state, the context, the exit error and the
 * log. The log must outlive those reads and is removed just before the session is finished.
 */
#include "agent/backends/antigravity.h"

#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/process/child_env.h"
#include "agent/process/command.h"
#include "agent/process/command_log.h"
#include "agent/process/launch_args.h"
#include "agent/line_scanner.h"
#include "agent/models/list_models.h"
#include "agent/process/process_tree.h"
#include "agent/redact.h"
#include "agent/process/run_owned.h"
#include "agent/process/script_shim.h"
#include "agent/stream/json_fields.h"
#include "agent/stream/stream_run.h"
#include "base/gofmt.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::agent {

namespace {

using json = nlohmann::json;
// Names compared on every line: as views their lengths are known, so most
// comparisons end there without a call.
using namespace std::string_view_literals;
constexpr const char* kAntigravityAgent = "agy";
// Compared as a whole, ignoring case and outer spaces, so it has to match the program's wording,
// full stop included.
constexpr const char* kNetworkIssue = "There was a network issue connecting to the server, please try again.";

// A member by its exact name, else one equal ignoring letter case; null
// values count as absent.
const json* agyMember(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  // An exact key that holds null ends the search: with {"Status":"x","status":null}, asking for
  // "status" gives nothing, not "x".
  if (auto it = o.find(key); it != o.end()) return it->is_null() ? nullptr : &*it;
  // The object keeps its keys sorted, so if several differ only in case, the first in that order
  // wins. The pointer returned lives no longer than o.
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (EqualFold(it.key(), key)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}
std::string agyTextOf(const json& o, std::string_view key) {
  const json* v = agyMember(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
// Only JSON integers count: 5 gives 5, while 5.0 and "5" give nothing.
std::optional<int64_t> intOf(const json& o, std::string_view key) {
  const json* v = agyMember(o, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

// Counts are kept as the program sent them, and negatives become 0 only on conversion. With in =
// -3 and out = 7, hasTokens is true and the converted usage holds 0 and 7.
struct usageCounts {
  int64_t in = 0, out = 0, cacheRead = 0, cacheWrite = 0;
  bool hasTokens() const { return in > 0 || out > 0 || cacheRead > 0 || cacheWrite > 0; }
  TokenUsage tokenUsage() const {
    auto nn = [](int64_t v) { return v < 0 ? 0 : v; };
    return TokenUsage{nn(in), nn(out), nn(cacheRead), nn(cacheWrite), 0};
  }
};
// A missing count and a real 0 look the same in the result, so callers ask hasTokens before they
// store it.
usageCounts usageOf(const json& o) {
  usageCounts u;
  const json* v = agyMember(o, "usage");
  if (!v) return u;
  u.in = intOf(*v, "input_tokens").value_or(0);
  u.out = intOf(*v, "output_tokens").value_or(0);
  u.cacheRead = intOf(*v, "cache_read_tokens").value_or(0);
  u.cacheWrite = intOf(*v, "cache_write_tokens").value_or(0);
  return u;
}

// A long run's log can pass any fixed size; it is read one line at a time,
// each at most kLineBufferMax, so a match near its end is still found in
// bounded memory. Every pattern matches within one line. A line longer than
// that (a tool's whole output logged at once) is passed over, so the
// patterns are still looked for in the rest of the file.
bool forEachLogLine(const std::string& path, const std::function<bool(std::string_view)>& fn) {
  // The callback returns false to end the walk early. An empty path counts as a file that was not
  // opened.
  if (path.empty()) return false;
  return forEachFileLine(path, kLineBufferInitial, kLineBufferMax, fn, overlongLine::skip);
}

// The group of the last (or first) match of re in the log; empty without one.
std::string logMatch(const RE2& re, const std::string& path, bool first = false) {
  std::string found;
  forEachLogLine(path, [&](std::string_view line) {
    re2::StringPiece input(line.data(), line.size());
    re2::StringPiece group;
    // FindAndConsume moves input past the match it found, so several matches on one line are all
    // seen and the last one stays. With first set, returning false ends both this loop and the
    // walk over the file.
    while (RE2::FindAndConsume(&input, re, &group)) {
      found = std::string(group.data(), group.size());
      if (first) return false;
    }
    return true;
  });
  return found;
}

const RE2& modelOverrideRE() {
  // A function-local static is compiled on first use and initialised once even with concurrent
  // callers; the patterns below work the same way. The group is the label between the quotes.
  static const RE2 re(R"re(Propagating selected model override to backend:\s*label="([^"\r\n]+)")re");
  return re;
}
const RE2& conversationRE() {
  static const RE2 re(
      "conversation=([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
  return re;
}
const RE2& printTimeoutRE() {
  // There is no capture group here, so this pattern is for PartialMatch and not for logMatch,
  // which needs one.
  static const RE2 re(R"(Print mode: timed out after \d+ polls)");
  return re;
}
const RE2& providerErrorRE() {
  // The dot does not match a line break, so the group is the rest of the line. The caller trims
  // it.
  static const RE2 re(R"(agent executor error:\s*(.+))");
  return re;
}
const RE2& appDataRE() {
  static const RE2 re(R"(CLI app data directory:\s*(.+))");
  return re;
}

}  // namespace

// An empty list means nothing is known about the models, and the check passes. Otherwise the id
// must match exactly, case included, and the error lists the choices in the order given.
Error antigravityModelError(const std::string& model, const std::vector<std::string>& models) {
  if (models.empty()) return {};
  for (const auto& id : models) {
    if (id == model) return {};
  }
  std::string list;
  for (const auto& id : models) list += (list.empty() ? "" : ", ") + id;
  return Errorf("antigravity model {} is not available from `agy models`; pick one of: {}", Quote(model), list);
}

// Zero or a negative value stands for no timeout. The program is still given a limit then, of 24
// hours.
Duration antigravityPrintTimeout(Duration timeout) {
  return timeout <= Duration::zero() ? Duration(std::chrono::hours(24)) : timeout;
}

// Fractions of a second are cut off, but the value never falls below one second: 1500 ms gives 1
// s, and so does 300 ms.
std::string antigravityFormatTimeout(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (s < std::chrono::seconds(1)) s = std::chrono::seconds(1);
  return FormatDuration(s);
}

std::vector<std::string> buildAntigravityArgs(const std::string& prompt, const std::string& logFile, Duration timeout,
                                              const Logger* logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"-p", prompt, "--dangerously-skip-permissions", "--output-format", "stream-json"};
  if (!opts.Model.empty()) args.insert(args.end(), {"--model", opts.Model});
  args.insert(args.end(), {"--print-timeout", antigravityFormatTimeout(antigravityPrintTimeout(timeout))});
  args.insert(args.end(), {"--log-file", logFile});
  if (!opts.ResumeSessionID.empty()) args.insert(args.end(), {"--conversation", opts.ResumeSessionID});
  if (!opts.Cwd.empty()) args.insert(args.end(), {"--add-dir", platform::CleanPath(opts.Cwd)});
  const blockedArgTable* table = blockedArgsFor("antigravity");
  // Caller arguments come after the built ones, ExtraArgs before CustomArgs, and both pass through
  // the blocked table first.
  for (const auto* extra : {&opts.ExtraArgs, &opts.CustomArgs}) {
    auto kept = filterCustomArgs(*extra, *table, logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

// Copies all members, then renames the known ones to the names in the second column. Row order
// matters where two rows share a target: with AbsolutePath "/a" and TargetFile "/b", file_path
// becomes "/a" and TargetFile stays under its own name.
std::map<std::string, json> antigravityToolInput(const json& parameters) {
  std::map<std::string, json> out;
  if (!parameters.is_object()) return out;
  for (auto it = parameters.begin(); it != parameters.end(); ++it) out[it.key()] = it.value();
  struct row {
    const char* from;
    const char* to;
    bool emptyCarried;
  };
  static constexpr row kRows[] = {{"CommandLine", "command", false},   {"AbsolutePath", "file_path", false},
                                  {"TargetFile", "file_path", false},  {"CodeContent", "content", true},
                                  {"TargetContent", "old_string", true}, {"ReplacementContent", "new_string", true}};
  for (const row& r : kRows) {
    // A target name that is already present wins, and the source member is then left where it is.
    if (out.contains(r.to)) continue;
    auto src = parameters.find(r.from);
    if (src == parameters.end() || !src->is_string()) continue;
    // An empty text is a real value for file content or a replacement, so those rows carry it
    // over. An empty command or path is not renamed.
    if (!r.emptyCarried && src->get<std::string>().empty()) continue;
    out[r.to] = *src;
    out.erase(r.from);
  }
  return out;
}

namespace {

// What the handler reads of one "step_update" object, whichever reader read
// it. Members of another type than expected read as absent.
struct agyStep {
  std::string type, state, conversationID, textDelta;
  std::optional<int64_t> index;
  std::string toolName;      // "tool_name"
  std::string toolInfoName;  // "tool_info"."name"
  std::map<std::string, json> input;
  std::string output;  // of "tool_info": text as it is, other JSON as written
  bool hasError = false;
  std::string errorType, errorMessage;
  usageCounts usage;
};

// The general reader's way to fill a step. agyRawReader::step has to give the same fields by the
// same rules, since a line may go through either one.
agyStep agyStepOf(const json& step) {
  agyStep s;
  s.type = agyTextOf(step, "step_type");
  s.state = agyTextOf(step, "state");
  s.conversationID = agyTextOf(step, "conversation_id");
  s.textDelta = agyTextOf(step, "text_delta");
  s.index = intOf(step, "step_index");
  s.toolName = agyTextOf(step, "tool_name");
  s.usage = usageOf(step);
  const json* info = agyMember(step, "tool_info");
  // A null value stands in for a missing "tool_info". Lookups in it find nothing, so the code
  // below needs no separate branch.
  static const json kNone;
  const json& tool = info ? *info : kNone;
  s.toolInfoName = agyTextOf(tool, "name");
  if (const json* params = agyMember(tool, "parameters")) s.input = antigravityToolInput(*params);
  if (const json* o = agyMember(tool, "output")) s.output = o->is_string() ? o->get<std::string>() : o->dump();
  // Any error that is not null marks the step as failed, even one that is not an object; type and
  // message then stay empty.
  if (const json* e = agyMember(tool, "error")) {
    s.hasError = true;
    s.errorType = agyTextOf(*e, "type");
    s.errorMessage = agyTextOf(*e, "message");
  }
  return s;
}

// Follows each tool step by its index: the first update with a name gives a tool use, and the one
// marked done gives the result. A step first seen as done gives both at once. Input and output are
// moved out of step, so it can be used for this only once.
std::vector<Message> toolMessagesOf(agyStep& step, std::map<int64_t, antigravityToolState>& states) {
  std::vector<Message> out;
  const bool done = EqualFold(step.state, "done");
  const auto& index = step.index;
  if (step.type != "tool"sv || !index || *index < 0 || !(done || EqualFold(step.state, "active"))) return out;
  antigravityToolState st = states.contains(*index) ? states[*index] : antigravityToolState{};
  // A finished step stays finished, so a repeated "done" adds no second result.
  if (st.done) return out;
  // Built from the index alone, so use and result of one step share it: step 4 gives "agy-step-4"
  // in both messages.
  const std::string callID = fmt::format("agy-step-{}", *index);
  if (st.name.empty()) {
    st.name = step.toolName;
    if (st.name.empty()) st.name = step.toolInfoName;
    // Without a name nothing is emitted or stored, so a later update that has the name can still
    // open the call.
    if (st.name.empty()) return out;
    Message m;
    m.Type = MessageToolUse;
    m.Tool = st.name;
    m.CallID = callID;
    m.Input = std::move(step.input);
    out.push_back(std::move(m));
  }
  if (done) {
    std::string output = std::move(step.output);
    if (step.hasError) {
      const std::string& type = step.errorType;
      const std::string& message = step.errorMessage;
      // Type "A" with message "b" gives "A: b", and if one is missing the other stands alone. Any
      // output of the tool follows on a new line.
      std::string text = type.empty() ? message : message.empty() ? type : type + ": " + message;
      output = "Tool error: " + text + (output.empty() ? "" : "\n" + output);
    }
    Message m;
    m.Type = MessageToolResult;
    m.Tool = st.name;
    m.CallID = callID;
    m.Output = std::move(output);
    out.push_back(std::move(m));
    st.done = true;
  }
  states[*index] = st;
  return out;
}

}  // namespace

std::vector<Message> antigravityToolMessages(const json& step, std::map<int64_t, antigravityToolState>& states) {
  agyStep s = agyStepOf(step);
  return toolMessagesOf(s, states);
}

// Case and outer spaces do not matter. Empty counts as completed because a run without a result
// event leaves the status empty; the exit error and the log then decide. An unknown word is a
// failure.
std::string antigravityResultStatus(std::string_view status) {
  const std::string s = ToUpper(TrimSpace(status));
  if (s.empty() || s == "SUCCESS" || s == "COMPLETED") return ResultCompleted;
  if (s == "ABORTED") return ResultAborted;
  if (s == "TIMEOUT" || s == "TIMED_OUT") return ResultTimeout;
  if (s == "CANCELED" || s == "CANCELLED") return ResultCancelled;
  return ResultFailed;
}

// All three conditions are needed: exactly the known network message, a response that is not
// blank, and a last response step marked done.
bool antigravityCompletedDespiteTrailingNetworkError(std::string_view err, std::string_view response, bool done) {
  return EqualFold(TrimSpace(err), kNetworkIssue) && !TrimSpace(response).empty() && done;
}

std::string readAntigravityConversationID(const std::string& logFile) {
  return logMatch(conversationRE(), logFile);
}
std::string readAntigravityAppDataDir(const std::string& logFile) {
  return std::string(TrimSpace(logMatch(appDataRE(), logFile, /*first=*/true)));
}
std::string antigravityProviderError(const std::string& logFile) {
  return std::string(TrimSpace(logMatch(providerErrorRE(), logFile)));
}
bool antigravityPrintTimedOut(const std::string& logFile) {
  bool timedOut = false;
  forEachLogLine(logFile, [&](std::string_view line) {
    timedOut = RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), printTimeoutRE());
    // Stops at the first match, since the next line would set timedOut back to false.
    return !timedOut;
  });
  return timedOut;
}

// The order is the model named by the stream, then the last override in the log, then the one the
// task asked for. Blank names are passed over, and "unknown" ensures that the usage entry has a
// key.
std::string readAntigravitySelectedModel(const std::string& logFile, const std::string& initModel,
                                         const std::string& taskModel) {
  if (auto m = TrimSpace(initModel); !m.empty()) return std::string(m);
  if (auto m = std::string(TrimSpace(logMatch(modelOverrideRE(), logFile))); !m.empty()) return m;
  if (auto m = TrimSpace(taskModel); !m.empty()) return std::string(m);
  return "unknown";
}

std::string readAntigravityTranscriptOutput(const std::string& logFile, const std::string& conversationID) {
  if (logFile.empty() || conversationID.empty()) return {};
  // The id comes from the program's output and names a folder: one plain
  // element only, never a way out of the data directory.
  if (conversationID == "." || conversationID == ".." ||
      conversationID.find_first_of("/\\") != std::string::npos || conversationID.find(':') != std::string::npos) {
    return {};
  }
  const std::string dir = readAntigravityAppDataDir(logFile);
  if (dir.empty()) return {};
  const std::string path =
      platform::JoinPath({dir, "brain", conversationID, ".system_generated", "logs", "transcript.jsonl"});
  std::vector<std::string> answers;
  // Each line at most kLineBufferMax; the first reading error ends the walk.
  const bool opened = forEachFileLine(path, kLineBufferInitial, kLineBufferMax, [&](std::string_view raw) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) return true;
    json rec = ParseJSONLenient(line);
    if (!rec.is_object()) return true;
    const std::string type = agyTextOf(rec, "type");
    if (type == "USER_INPUT") {
      // A new user input discards the answers before it, so a resumed conversation gives back only
      // those of its latest turn.
      answers.clear();
    } else if (type == "PLANNER_RESPONSE" && agyTextOf(rec, "source") == "MODEL" && agyTextOf(rec, "status") == "DONE") {
      const json* c = agyMember(rec, "content");
      // Blank answers are left out, but the kept ones are not trimmed. Two answers "a" and "b" are
      // later joined by an empty line between them.
      if (c && c->is_string() && !TrimSpace(c->get<std::string>()).empty()) answers.push_back(c->get<std::string>());
    }
    return true;
  });
  if (!opened) return {};
  std::string out;
  for (const auto& a : answers) out += (out.empty() ? "" : "\n\n") + a;
  return out;
}

}  // namespace kelm::agent

namespace kelm::agent {

namespace {

// One line as the handler reads it, whichever reader read it.
struct agyEvent {
  std::string event;  // empty: the line is text, not an event
  std::string conversationID, initModel;  // "init"
  bool hasResult = false;                 // "result" with an object
  std::string resultConversationID, resultStatus, resultResponse, resultError;
  usageCounts resultUsage;
  bool hasStep = false;  // "step_update" with an object
  agyStep step;
};

agyEvent agyEventOf(std::string_view line) {
  agyEvent e;
  json ev = ParseJSONLenient(line);
  // JSON that is not an object, or has no text under "event", leaves the name empty, and the line
  // is then handled as plain text.
  e.event = ev.is_object() ? agyTextOf(ev, "event") : std::string();
  if (e.event == "init") {
    e.conversationID = agyTextOf(ev, "conversation_id");
    const json* init = agyMember(ev, "init");
    e.initModel = init ? agyTextOf(*init, "model") : std::string();
  } else if (e.event == "result") {
    const json* r = agyMember(ev, "result");
    // hasResult stays false here, so the event is known as a result but changes nothing in the
    // state.
    if (!r || !r->is_object()) return e;
    e.hasResult = true;
    e.resultConversationID = agyTextOf(*r, "conversation_id");
    e.resultStatus = agyTextOf(*r, "status");
    e.resultResponse = agyTextOf(*r, "response");
    e.resultError = agyTextOf(*r, "error");
    e.resultUsage = usageOf(*r);
  } else if (e.event == "step_update") {
    const json* step = agyMember(ev, "step_update");
    if (!step || !step->is_object()) return e;
    e.hasStep = true;
    e.step = agyStepOf(*step);
  }
  return e;
}

// ---- the single-pass reading of event lines ----
//
// A line that is one strict JSON object is read from its text when that
// gives what the general reader's tree would: members found by their exact
// names (or by none that differs only in case), integers that are integers
// there. Tool input and output other than text become the general reader's
// tree of their own text.
struct agyRawReader {
  // Once set it stays set. A doubt about a single member therefore sends the whole line to the
  // general reader.
  bool general = false;  // only the general reader can tell

  std::string_view field(const jsonFields& f, std::string_view name) {
    auto v = jsonExactOrFoldedField(f, name);
    if (!v) general = true;
    return v.value_or(std::string_view());
  }
  std::string text(const jsonFields& f, std::string_view name) {
    std::string_view raw = field(f, name);
    return jsonKindOf(raw) == jsonKind::string ? jsonUnquote(raw) : std::string();
  }
  std::optional<jsonFields> object(const jsonFields& f, std::string_view name) {
    std::string_view raw = field(f, name);
    if (jsonKindOf(raw) != jsonKind::object) return std::nullopt;
    auto o = jsonFields::split(raw);
    if (!o) general = true;
    return o;
  }
  // intOf: an integer of the tree ("-0" is a float there).
  std::optional<int64_t> integer(const jsonFields& f, std::string_view name) {
    std::string_view raw = field(f, name);
    // Decimals and exponents are floats in the tree, so intOf would reject them too: 1e3 and 2.0
    // both give nothing.
    if (jsonKindOf(raw) != jsonKind::number || raw.find_first_of(".eE") != std::string_view::npos || raw == "-0") {
      return std::nullopt;
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    // The whole text must be consumed and fit. 9223372036854775808 is one past the largest value,
    // so it ends up here.
    if (ec != std::errc() || end != raw.data() + raw.size()) {
      general = true;  // beyond 64 bits: the tree's kind decides
      return std::nullopt;
    }
    return v;
  }
  usageCounts usage(const jsonFields& f) {
    usageCounts u;
    auto o = object(f, "usage");
    if (!o) return u;
    u.in = integer(*o, "input_tokens").value_or(0);
    u.out = integer(*o, "output_tokens").value_or(0);
    u.cacheRead = integer(*o, "cache_read_tokens").value_or(0);
    u.cacheWrite = integer(*o, "cache_write_tokens").value_or(0);
    return u;
  }
  agyStep step(const jsonFields& f) {
    agyStep s;
    s.type = text(f, "step_type");
    s.state = text(f, "state");
    s.conversationID = text(f, "conversation_id");
    s.textDelta = text(f, "text_delta");
    s.index = integer(f, "step_index");
    s.toolName = text(f, "tool_name");
    s.usage = usage(f);
    auto tool = object(f, "tool_info");
    if (!tool) return s;
    s.toolInfoName = text(*tool, "name");
    if (std::string_view params = field(*tool, "parameters"); !params.empty()) {
      s.input = antigravityToolInput(ParseJSONLenient(params));
    }
    if (std::string_view o = field(*tool, "output"); jsonKindOf(o) == jsonKind::string) {
      s.output = jsonUnquote(o);
    } else if (!o.empty()) {
      // Parsing and writing it again gives the general reader's exact text, with sorted keys and
      // no spaces: {"b": 1, "a": 2} becomes {"a":2,"b":1}.
      s.output = ParseJSONLenient(o).dump();
    }
    if (std::string_view e = field(*tool, "error"); !e.empty()) {
      s.hasError = true;
      if (jsonKindOf(e) == jsonKind::object) {
        auto eo = jsonFields::split(e);
        if (!eo) general = true;
        if (eo) {
          s.errorType = text(*eo, "type");
          s.errorMessage = text(*eo, "message");
        }
      }
    }
    return s;
  }
};

// agyEventOf from the line's text into e (empty); false when the line is
// for the general reader.
bool fastAgyEvent(std::string_view line, agyEvent& e) {
  auto f = jsonFields::decodeStrict(line);
  if (!f) return false;  // text, or JSON the general reader must judge
  agyRawReader r;
  e.event = r.text(*f, "event");
  if (e.event == "init"sv) {
    e.conversationID = r.text(*f, "conversation_id");
    if (auto init = r.object(*f, "init")) e.initModel = r.text(*init, "model");
  } else if (e.event == "result"sv) {
    if (auto res = r.object(*f, "result")) {
      e.hasResult = true;
      e.resultConversationID = r.text(*res, "conversation_id");
      e.resultStatus = r.text(*res, "status");
      e.resultResponse = r.text(*res, "response");
      e.resultError = r.text(*res, "error");
      e.resultUsage = r.usage(*res);
    }
  } else if (e.event == "step_update"sv) {
    if (auto step = r.object(*f, "step_update")) {
      e.hasStep = true;
      e.step = r.step(*step);
    }
  }
  // On false, e may already be partly filled, so the caller has to replace it and not add to it.
  return !r.general;
}

// Updates the state and sends messages by two routes: offer gives no answer, while a false from
// deliver stops the work and is passed on. Texts are moved out of e, so an event can be applied
// only once.
bool applyAgyEvent(antigravityEventState& s, std::string_view line, agyEvent& e,
                   const std::function<void(Message)>& offer, const std::function<bool(Message)>& deliver) {
  if (e.event.empty()) {
    std::string text;
    // The line break goes in front of the later line, so the messages joined together equal the
    // output. Lines "a" and "b" send "a" and "\nb", and the output is "a\nb".
    if (!s.output.empty()) {
      s.output += "\n";
      text = "\n";
    }
    text += line;
    s.output += line;
    if (!text.empty()) {
      Message m;
      m.Type = MessageText;
      m.Content = std::move(text);
      offer(std::move(m));
    }
    return true;
  }
  if (e.event == "init"sv) {
    s.sessionID = e.conversationID;
    s.initModel = e.initModel;
  } else if (e.event == "result"sv) {
    if (!e.hasResult) return true;
    // A result without an id keeps the one already known from earlier lines.
    if (!e.resultConversationID.empty()) s.sessionID = e.resultConversationID;
    s.resultStatus = e.resultStatus;
    s.resultResponse = e.resultResponse;
    s.resultError = e.resultError;
    if (e.resultUsage.hasTokens()) s.resultUsage = e.resultUsage.tokenUsage();
  } else if (e.event == "step_update"sv) {
    if (!e.hasStep) return true;
    agyStep& step = e.step;
    std::vector<Message> toolMsgs = toolMessagesOf(step, s.tools);
    // Set before the tool messages are delivered, so the id is kept even if delivery stops the
    // run.
    if (!step.conversationID.empty()) s.sessionID = step.conversationID;
    for (auto& m : toolMsgs) {
      if (!deliver(std::move(m))) return false;
    }
    const auto& index = step.index;
    // Only the newest response step decides whether the answer is done. If step 5 has been seen, a
    // late update of step 3 leaves the flag alone, though its text is still added below.
    if (step.type == "agent_response"sv && index && *index >= s.responseIndex) {
      s.responseIndex = *index;
      s.responseDone = EqualFold(step.state, "done");
    }
    if (step.type == "agent_response"sv && !step.textDelta.empty()) {
      s.output += step.textDelta;
      Message m;
      m.Type = MessageText;
      m.Content = std::move(step.textDelta);
      offer(std::move(m));
    }
    // Stored by step index, so a repeated "done" replaces the earlier counts and the total at the
    // end does not count a step twice.
    if (EqualFold(step.state, "done") && index && step.usage.hasTokens()) s.stepUsage[*index] = step.usage.tokenUsage();
  }
  return true;
}

}  // namespace

bool handleAntigravityLine(antigravityEventState& s, std::string_view line,
                           const std::function<void(Message)>& offer, const std::function<bool(Message)>& deliver) {
  agyEvent e;
  if (!fastAgyEvent(line, e)) e = agyEventOf(line);
  return applyAgyEvent(s, line, e, offer, deliver);
}

// Takes the general reader straight away and ends in the same apply step, so state and messages
// follow the same rules as above.
bool handleAntigravityLineGeneral(antigravityEventState& s, std::string_view line,
                                  const std::function<void(Message)>& offer,
                                  const std::function<bool(Message)>& deliver) {
  agyEvent e = agyEventOf(line);
  return applyAgyEvent(s, line, e, offer, deliver);
}

namespace {

struct agyRun : streamRun {
  std::string logFile;
  std::atomic<int64_t> dropped{0};

  // The child gets no stdin from this run, so an empty error is posted at once in place of a
  // write.
  void inputWriter() override { inputResult.try_send(Error()); }
  void runWorker() override;
  // Hands over the drop counter with the message. Its total goes to finishSession at the end.
  void offer(Message m) { trySend(*session.Messages, std::move(m), &dropped); }
};

// Reads the stream to its end, then settles the Result in a fixed order: session id, status,
// error, output, usage. Later steps need earlier ones, as the transcript is looked up by session
// id and only for a completed run.
void agyRun::runWorker() {
  const TimePoint start = clock->Now();
  Message running;
  running.Type = MessageStatus;
  running.Status = "running";
  offer(std::move(running));

  antigravityEventState ev;
  bool interrupted = false;
  const std::function<void(Message)> offerFn = [this](Message m) { offer(std::move(m)); };
  // Tool calls are what the task's history is built from: they wait for
  // room rather than being dropped.
  const std::function<bool(Message)> deliverFn = [this](Message m) -> bool {
    return static_cast<bool>(session.Messages->send(ctx, std::move(m)));
  };
  auto handleLine = [&](std::string_view line) {
    // Set and never cleared, so one failed delivery is enough to end the reading.
    if (!handleAntigravityLine(ev, line, offerFn, deliverFn)) interrupted = true;
  };

  Error scanErr;
  readEnd end = readAndWait(pipeOnlyWatch(), handleLine, scanErr, /*closeInputAtEnd=*/false, start,
                            [&] { return interrupted; });
  if (scanErr) log.Warn("agy stdout scanner error", {{"err", scanErr.Message()}});

  if (ev.sessionID.empty()) ev.sessionID = readAntigravityConversationID(logFile);
  ::kelm::agent::Result r;
  // The context outranks what the program reported: a run past its deadline is a timeout even if a
  // success line had arrived.
  const Error ctxErr = ctx.Err();
  if (ctxErr && Is(ctxErr, ErrDeadlineExceeded())) {
    r.Status = ResultTimeout;
    r.Error = fmt::format("agy timed out after {}", FormatDuration(opts.Timeout));
  } else if (ctxErr) {
    r.Status = ResultAborted;
    r.Error = "execution cancelled";
  } else {
    r.Status = antigravityResultStatus(ev.resultStatus);
    // A reported success is checked against the exit error, then the print timeout in the log,
    // then a provider error there. The first one found decides status and text.
    if (r.Status == ResultCompleted) {
      if (end.waitErr) {
        r.Status = ResultFailed;
        r.Error = fmt::format("agy exited with error: {}", end.waitErr.Message());
      } else if (antigravityPrintTimedOut(logFile)) {
        r.Status = ResultTimeout;
        r.Error = fmt::format(
            "agy --print-timeout elapsed after {} waiting for the agent response; a long-running command likely "
            "outlived the print timeout",
            FormatDuration(antigravityPrintTimeout(opts.Timeout)));
      } else if (auto provider = antigravityProviderError(logFile); !provider.empty()) {
        r.Status = ResultFailed;
        r.Error = "agy provider error: " + provider;
      }
    } else if (antigravityCompletedDespiteTrailingNetworkError(ev.resultError, ev.resultResponse, ev.responseDone)) {
      log.Warn("agy reported a trailing network error after a completed response", {{"err", ev.resultError}});
      r.Status = ResultCompleted;
    } else {
      r.Error = ev.resultError.empty() ? fmt::format("agy returned status {}", ev.resultStatus) : ev.resultError;
    }
  }
  // The stderr tail is redacted before it can become part of the error text.
  r.Error = withAgentStderr(r.Error, kAntigravityAgent, redact::Text(tail->Tail()));

  r.Output = ev.output;
  if (!ev.resultResponse.empty()) {
    r.Output = ev.resultResponse;
    // The final response replaces the streamed text as output, but goes out as a message only if
    // nothing was streamed. Otherwise readers of the channel would get the answer twice.
    if (ev.output.empty()) {
      Message m;
      m.Type = MessageText;
      m.Content = ev.resultResponse;
      offer(std::move(m));
    }
  }
  // Last resort for a completed run with a blank output: the answer is taken from the transcript
  // and sent as a message too, so that channel and Result agree.
  if (r.Status == ResultCompleted && TrimSpace(r.Output).empty()) {
    if (auto answer = readAntigravityTranscriptOutput(logFile, ev.sessionID); !answer.empty()) {
      Message m;
      m.Type = MessageText;
      m.Content = answer;
      offer(std::move(m));
      log.Info("agy recovered empty stdout from transcript", {{"bytes", static_cast<int64_t>(answer.size())}});
      r.Output = std::move(answer);
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end.duration);
  log.Info("agy finished", {{"pid", cmd->Pid()}, {"status", r.Status}, {"duration", FormatDuration(ms)}});

  TokenUsage usage;
  // Sums the steps, or takes the result's own usage if no step had any, but never adds the two.
  // Steps with 10 and 5 input tokens give 15, whatever the result event says.
  if (ev.stepUsage.empty()) {
    usage = ev.resultUsage;
  } else {
    for (const auto& [_, u] : ev.stepUsage) {
      usage.InputTokens += u.InputTokens;
      usage.OutputTokens += u.OutputTokens;
      usage.CacheReadTokens += u.CacheReadTokens;
      usage.CacheWriteTokens += u.CacheWriteTokens;
    }
  }
  // A usage of all zeros adds no entry. Finding the model may read the log, so this has to come
  // before the file is removed.
  if (usage != TokenUsage{}) r.Usage[readAntigravitySelectedModel(logFile, ev.initModel, opts.Model)] = usage;
  r.DurationMs = ms.count();
  r.SessionID = ev.sessionID;
  // Gone before the Result is seen: a caller that has it finds nothing left.
  (void)platform::Remove(logFile);
  finishSession(session, std::move(r), dropped.load(), &log, agent);
  // Comes last: cancelled before the context check above, a finished run would be reported as
  // "execution cancelled".
  cancel();
}

}  // namespace

antigravityBackend::antigravityBackend(Config c) : cfg(std::move(c)) {
  // Binds the provider name, so callers pass just the path, prefix and logger. Execute uses it
  // only when a model is asked for.
  listModels = [](const Context& ctx, const std::string& path, const std::vector<std::string>& prefix,
                  const Logger* logger) { return ListModels(ctx, "antigravity", path, prefix, logger); };
}

kelm::Result<Session> antigravityBackend::Execute(const Context& parent, const std::string& prompt,
                                                  ExecOptions opts) {
  auto run = std::make_shared<agyRun>();
  run->init(kAntigravityAgent, cfg, std::move(opts), prompt, clock);
  run->connectStdin = false;
  const ExecOptions& o = run->opts;
  const Logger& log = run->log;

  std::string exe = cfg.ExecutablePath.empty() ? kAntigravityAgent : cfg.ExecutablePath;
  auto found = platform::LookPath(exe);
  if (!found) return Fail(Wrapf(found.error(), "agy executable not found at {}", Quote(exe)));
  // The prompt is an argument: a command script would hand it to cmd.exe to
  // parse again.
  if (Error refused = refuseCommandScriptPrompt(kAntigravityAgent, *found, os)) return Fail(std::move(refused));
  // A catalogue that cannot be read leaves ids empty, and the check then lets the model pass. This
  // happens before the log file exists, so a refusal has no file to remove.
  if (!o.Model.empty()) {
    std::vector<std::string> ids;
    if (auto catalog = listModels(parent, cfg.ExecutablePath, cfg.LaunchPrefix, &log); catalog && catalog->Models) {
      for (const auto& m : *catalog->Models) ids.push_back(m.ID);
    }
    if (Error e = antigravityModelError(o.Model, ids)) return Fail(std::move(e));
  }
  std::tie(run->ctx, run->cancel) = runContext(parent, o.Timeout, *run->clock);

  // Eight random bytes give 16 hex digits, which keeps the logs of runs at the same time apart.
  const std::string logFile =
      platform::JoinPath({platform::TempDir(), "kelm-agy-log-" + HexEncode(RandomBytes(8)) + ".log"});
  // The file must be new: an existing one of that name is an error and is not reused. Mode 0600
  // limits it to its owner. The run context already exists here, so this failure has to cancel it.
  if (auto st = platform::WriteFileExclusive(logFile, "", 0600); !st) {
    run->cancel();
    return Fail(Wrap(st.error(), "create agy log file"));
  }
  run->logFile = logFile;
  // For failures after the log file was created: it removes the file and then lets the run end its
  // launch.
  auto fail = [&](Error e) {
    (void)platform::Remove(logFile);
    return run->failLaunch(std::move(e));
  };

  std::vector<std::string> args = buildAntigravityArgs(run->prompt, logFile, o.Timeout, &log, o);
  Command command = commandAt(cfg, exe);
  run->cmd = command.exec(run->ctx, args);
  run->configureCommand(args, kStreamWaitDelay);
  run->cmd->Env = buildEnv(cfg.Env);
  if (Error e = run->startChild()) return fail(std::move(e));
  // From here on the worker shares ownership of the run and removes the log file when it is done.
  return streamRun::startWorkers(run);
}

std::unique_ptr<Backend> newAntigravityBackend(Config cfg) {
  return std::make_unique<antigravityBackend>(std::move(cfg));
}

}  // namespace kelm::agent
