/*
 * Runs one task on the reasonix program by handing the shared ACP session runner a launch spec and
 * a set of hooks. Execute creates one state object per run; the hooks share it, so permission
 * requests and status notifications write to it while the run goes on, and the usage and cleanup
 * hooks read it afterwards. Incoming JSON is parsed without exceptions and read through small
 * typed readers, and a field of the wrong type makes the whole message count as undecodable. A
 * recorded refusal has the last word over a run that completed or failed, but not over an abort or
 * a timeout.
 */
#include "agent/backends/reasonix.h"

#include <atomic>
#include <cmath>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/acp/acp_agent_requests.h"
#include "agent/acp/acp_effort.h"
#include "agent/acp/acp_usage.h"
#include "agent/backends/kimi.h"
#include "agent/hermes/hermes_client.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kelm::agent {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Counted in code points, not bytes, so a title of 240 two-byte characters still fits whole.
constexpr size_t kRefusalTitleRunes = 240;
// From this cost on the tick count no longer fits a signed 64-bit integer.
constexpr double kMaxCostUSD = 922337203.6854776;

// Gives a pointer into obj, so the result may be used only while obj is alive and unchanged. Null
// stands for a missing member as well as for an obj that is no object, which also covers the
// discarded value a failed parse leaves behind.
const json* reasonixMember(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// A JSON value read as text, absent or null as ""; false for another type.
bool reasonixReadString(const json& obj, const char* name, std::string& out) {
  // Emptied before any check, so a caller never sees an old value, even when the read fails.
  out.clear();
  const json* v = reasonixMember(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Follows the string reader: absent or null gives 0 and true. Fractions are refused even when
// whole, so 5.0 returns false.
bool reasonixReadInt(const json& obj, const char* name, int64_t& out) {
  out = 0;
  const json* v = reasonixMember(obj, name);
  if (!v || v->is_null()) return true;
  // The JSON library stores parsed non-negative integers as unsigned and negative ones as signed,
  // and is_number_integer holds for both. The signed case is therefore split off here.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return true;
  }
  // Anything above INT64_MAX would turn negative in the cast: 9223372036854775807 is read,
  // 9223372036854775808 gives false.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  return false;
}

// An object member: absent or null gives an empty object; false for another
// type.
bool reasonixReadObject(const json& obj, const char* name, json& out) {
  out = json::object();
  const json* v = reasonixMember(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  // A deep copy, so out does not depend on the lifetime of obj.
  out = *v;
  return true;
}

// The parts of a permission request that the policy looks at. Absent members stay empty, so an
// empty toolCallId or option id can mean "not sent".
struct permissionRequest {
  std::string toolCallId, title;
  json meta = json::object();
  std::vector<std::pair<std::string, std::string>> options;  // (optionId, kind)
};

// Decodes all or nothing: one member of the wrong type gives nullopt. A missing toolCall is still
// decodable and yields empty fields, which makes the request an ordinary one without metadata.
std::optional<permissionRequest> decodePermissionRequest(std::string_view params) {
  json v = json::parse(params, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  permissionRequest r;
  json call;
  if (!reasonixReadObject(v, "toolCall", call) || !reasonixReadString(call, "toolCallId", r.toolCallId) ||
      !reasonixReadString(call, "title", r.title) || !reasonixReadObject(call, "_meta", r.meta)) {
    return std::nullopt;
  }
  if (const json* opts = reasonixMember(v, "options"); opts && !opts->is_null()) {
    if (!opts->is_array()) return std::nullopt;
    for (const json& o : *opts) {
      std::string id, kind;
      // A null entry passes and is stored as a pair of empty strings; rejectOnce skips it because
      // of its empty id. Any other entry that is no object rejects the whole request.
      if (!o.is_null() && (!o.is_object() || !reasonixReadString(o, "optionId", id) || !reasonixReadString(o, "kind", kind))) {
        return std::nullopt;
      }
      r.options.emplace_back(std::move(id), std::move(kind));
    }
  }
  return r;
}

// Either sign is enough: a tool call id such as "ask-7", or an option id such as "q:cancel". The
// option's kind plays no part.
bool isInteractive(const permissionRequest& r) {
  if (r.toolCallId.starts_with("ask-")) return true;
  for (const auto& [id, kind] : r.options) {
    if (id.ends_with(":cancel")) return true;
  }
  return false;
}

// The first reject_once option: (id, false, true), else not answered.
std::tuple<std::string, bool, bool> rejectOnce(const permissionRequest& r) {
  for (const auto& [id, kind] : r.options) {
    // The kind is compared trimmed and in lower case, so " REJECT_once " matches. An option with
    // an empty id could not be named in an answer and is passed over.
    if (!id.empty() && ToLower(TrimSpace(kind)) == "reject_once") return {id, false, true};
  }
  return {"", false, false};
}

// Keeps at most n code points and adds the ellipsis only if something was cut off. With n = 240,
// 300 two-byte characters stop at byte 480, while a text of exactly 240 comes back unchanged.
std::string cutRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; count < n && pos < s.size(); ++count) pos += DecodeRune(s.substr(pos)).size;
  std::string out(s.substr(0, pos));
  if (pos < s.size()) out += "…";
  return out;
}

// Names are matched exactly, case included; the caller passes them already trimmed.
const std::set<std::string, std::less<>>& protectedTools() {
  static const std::set<std::string, std::less<>> tools = {
      "exit_plan_mode", "remember", "forget", "sandbox_escape", "config_write", "plan_mode_read_only_command"};
  return tools;
}

// The run's permission policy and the refusal it recorded (reader thread
// writes, the driver reads after the readers ended).
struct reasonixRunState {
  // Must be set before the run starts, since the hooks log through it.
  Logger log;
  // Does its own locking, so refusalMu need not be held around it.
  reasonixStatusUsageTracker tracker;
  std::mutex refusalMu;
  std::string refusal;

  // Wraps the pure policy with its side effects: it logs missing metadata and keeps the refusal
  // for the cleanup hook. The missing metadata is only logged and does not change the answer.
  std::tuple<std::string, bool, bool> selectPermission(std::string_view params) {
    if (reasonixPermissionMetadataMissing(params)) {
      log.Warn("reasonix permission request is missing trusted metadata; protected-decision detection may be degraded",
               {});
    }
    auto [id, granted, answered, refusal] = selectReasonixPermissionOption(params);
    if (!refusal.empty()) {
      std::lock_guard l(refusalMu);
      // The local refusal hides the member, hence this->. A later refusal replaces an earlier one,
      // so the run reports the last question asked.
      this->refusal = std::move(refusal);
    }
    return {id, granted, answered};
  }
  // Returns a copy made under the lock, so the caller can use it without holding refusalMu.
  std::string recordedRefusal() {
    std::lock_guard l(refusalMu);
    return refusal;
  }
};

// Turns a failed request into the step's outcome, with text chosen by method. The special cases
// ask for ResultFailed first, because an error seen after the deadline or a cancel says nothing
// about the saved session, and the timeout or abort text must stand.
std::optional<acpStepOutcome> reasonixFailedRequest(acpSessionRun& run, const std::string& method, const Error& err) {
  acpStepOutcome o;
  const Duration timeout = run.opts.Timeout;
  const std::string why = err.Message();
  // Fills status and error together; text survives only when the run context has neither expired
  // nor been cancelled.
  auto set = [&](const std::string& text) { std::tie(o.status, o.error) = reasonixRequestFailure(run.ctx, timeout, text); };
  if (method == "initialize") {
    set("reasonix initialize failed: " + why);
  } else if (method == "session/new") {
    set(reasonixSessionNewError(err));
  } else if (method == "session/resume") {
    set("reasonix session/resume failed: " + why);
    // A session that no longer exists is marked as rejected. One held by another process is not,
    // because it still exists and can be resumed once that process lets go.
    if (o.status == ResultFailed && isACPSessionNotFound(err)) {
      o.error = "reasonix session/resume rejected the saved session: " + why;
      o.resumeRejected = true;
    } else if (o.status == ResultFailed && isReasonixSessionLeaseConflict(err)) {
      o.error = "reasonix session is already in use; close the other Reasonix window or process first: " + why;
    }
  } else if (method == "session/set_model") {
    set(fmt::format("reasonix could not switch to model {}: {}", Quote(run.opts.Model), why));
    // On a new session neither flag is set. On a resumed one, exactly one of them is: rejected if
    // the agent no longer knows the session, otherwise the id is kept.
    if (run.resumed) {
      if (o.status == ResultFailed && isACPSessionNotFound(err)) {
        run.log.Warn("resumed session not found at set_model time; clearing session id so the daemon retries fresh",
                     {{"backend", "reasonix"}, {"session_id", run.sessionID}});
        o.resumeRejected = true;
      } else {
        o.keepSessionID = true;
      }
    }
  } else if (method == "session/prompt") {
    set("reasonix session/prompt failed: " + why);
    // The id is kept by default here, also on a timeout or cancel, and withdrawn below only for a
    // resumed session that the agent cannot find.
    o.keepSessionID = true;
    if (o.status == ResultFailed && run.resumed && isACPSessionNotFound(err)) {
      run.log.Warn("resumed session not found at prompt time; clearing session id so the daemon retries fresh",
                   {{"backend", "reasonix"}, {"session_id", run.sessionID}});
      o.keepSessionID = false;
      o.resumeRejected = true;
    }
  } else {
    // Any other method has no text of its own here and is left to the caller.
    return std::nullopt;
  }
  return o;
}

// Each lambda that needs the run's state captures the shared pointer by value, so the state lives
// as long as any hook does.
acpSessionHooks reasonixSessionHooks(std::shared_ptr<reasonixRunState> st) {
  acpSessionHooks h;
  h.requestFailure = reasonixFailedRequest;
  // Returns an empty Status whatever the versions are: gaps are logged and do not stop the run.
  h.afterInitialize = [](acpSessionRun& run, std::string_view init) -> Status {
    warnReasonixCapabilityGaps(run.log, init);
    return {};
  };
  h.sessionSettings = [](acpSessionRun& run) {
    // A borrowed pointer: the run owns the client, so the request function must not be kept beyond
    // the run.
    hermesClient* c = run.client.get();
    acpRequestFunc request = [c](const Context& ctx, const std::string& method, const ojson& params) {
      return c->request(ctx, method, params);
    };
    applyACPEffortOption(run.ctx, request, "reasonix", &run.log, run.sessionID, run.opts.Model.empty(),
                         run.sessionResult, run.opts.ThinkingLevel);
  };
  // The null check must come first, since the other branches read stopReason. An unknown reason
  // fails the run and is quoted in the error, so a new value shows up in the result instead of
  // passing as success.
  h.promptDone = [](acpSessionRun&, const hermesPromptResult* done, ::kelm::agent::Result& r) {
    if (!done) {
      r.Status = ResultFailed;
      r.Error = "reasonix returned no prompt completion result";
    } else if (done->stopReason == "end_turn") {
      r.Status = ResultCompleted;
    } else if (done->stopReason == "cancelled") {
      r.Status = ResultAborted;
      r.Error = "reasonix cancelled the prompt";
    } else if (done->stopReason == "error") {
      r.Status = ResultFailed;
      r.Error = "reasonix ended the prompt with stopReason=error";
    } else {
      r.Status = ResultFailed;
      r.Error = "reasonix returned unsupported stopReason " + Quote(done->stopReason);
    }
  };
  h.selectPermission = [st](std::string_view params) { return st->selectPermission(params); };
  h.onNotification = [st](const std::string& method, std::string_view params) { st->tracker.observe(method, params); };
  h.usage = [st](acpSessionRun& run, const TokenUsage& acc) {
    auto [tracked, trackedModel] = st->tracker.snapshot();
    // One source is taken whole and the two are never added together, which would count the same
    // tokens twice. The reference stays valid because both candidates outlive the return.
    const TokenUsage& u = acpUsagePresent(acc) ? acc : tracked;
    std::string key(TrimSpace(run.opts.Model));
    // The model asked for comes first, then the one the agent reported, then "unknown", so the
    // usage has a key in every case.
    if (key.empty()) key = trackedModel.empty() ? "unknown" : trackedModel;
    return acpUsageByModel(key, u);
  };
  h.cleanup = [st](acpSessionRun&, ::kelm::agent::Result& r) {
    std::string refusal = st->recordedRefusal();
    // Needs the final status in r. A completed run becomes failed, and a failed one gets the
    // refusal as its error because that names the cause; aborted and timed-out runs keep their own
    // result.
    if (!refusal.empty() && (r.Status == ResultCompleted || r.Status == ResultFailed)) {
      r.Status = ResultFailed;
      r.Error = std::move(refusal);
    }
  };
  return h;
}

}  // namespace

std::string reasonixToolNameFromTitle(const std::string& title) { return kimiToolNameFromTitle(title); }

// Reads and checks every field into locals before touching the members, so a bad notification
// leaves the previous snapshot as it was.
void reasonixStatusUsageTracker::observe(const std::string& method, std::string_view params) {
  if (method != kReasonixStatusUpdateExtension) return;
  json v = json::parse(params, nullptr, false);
  if (!v.is_object()) return;
  const json* schema = reasonixMember(v, "schemaVersion");
  if (!schema || !schema->is_number_integer() || schema->get<int64_t>() != 1) return;
  // A missing or null sequence counts as 0, which is accepted only as long as no higher sequence
  // has been stored.
  uint64_t seq = 0;
  if (const json* s = reasonixMember(v, "sequence"); s && !s->is_null()) {
    if (!s->is_number_integer() || (!s->is_number_unsigned() && s->get<int64_t>() < 0)) return;
    seq = s->get<uint64_t>();
  }
  json status, usageObj, turn;
  std::string model;
  if (!reasonixReadObject(v, "status", status) || !reasonixReadString(status, "model", model) ||
      !reasonixReadObject(status, "usage", usageObj) || !reasonixReadObject(usageObj, "turn", turn)) {
    return;
  }
  int64_t prompt = 0, completion = 0, hit = 0, miss = 0;
  std::string currency;
  if (!reasonixReadInt(turn, "promptTokens", prompt) || !reasonixReadInt(turn, "completionTokens", completion) ||
      !reasonixReadInt(turn, "cacheHitTokens", hit) || !reasonixReadInt(turn, "cacheMissTokens", miss) ||
      !reasonixReadString(turn, "currency", currency)) {
    return;
  }
  std::optional<double> cost;
  if (const json* c = reasonixMember(turn, "estimatedCost"); c && !c->is_null()) {
    if (!c->is_number()) return;
    cost = c->get<double>();
  }
  TokenUsage u;
  // Input means tokens not served from the cache. A reported miss count is used as it is;
  // otherwise it is prompt minus hits: 1000 - 200 = 800. If hits exceed the prompt, as with 100
  // and 200, the difference would be negative and the full prompt of 100 is used.
  u.InputTokens = miss != 0 ? miss : (prompt - hit >= 0 ? prompt - hit : prompt);
  u.OutputTokens = completion;
  u.CacheReadTokens = hit;
  // A cost that fails these tests is left out while the tokens still count. One tick is 1e-10
  // dollars, so 0.0123 becomes 123000000. The upper bound is tested before rounding because
  // llround has no defined result for a value that does not fit.
  if (cost && isReasonixUSDCurrency(currency) && std::isfinite(*cost) && *cost >= 0 && *cost < kMaxCostUSD) {
    u.CostUSDTicks = static_cast<int64_t>(std::llround(*cost * 1e10));  // halves away from zero
  }
  std::lock_guard l(mu);
  // An equal sequence passes and replaces the stored usage; only a lower one is dropped.
  if (seq < sequence) return;
  sequence = seq;
  usage = u;
  model = std::string(TrimSpace(model));
  // The parameterless name model is the local here, so this-> is needed to reach the member. An
  // empty model also overwrites the old one.
  this->model = std::move(model);
}

// Copies both under one lock, so the usage and the model come from the same notification.
std::pair<TokenUsage, std::string> reasonixStatusUsageTracker::snapshot() {
  std::lock_guard l(mu);
  return {usage, model};
}

// Trims and raises ASCII letters only, so " us$ " and "usd" match; an empty currency does not
// count as dollars.
bool isReasonixUSDCurrency(std::string_view currency) {
  std::string c(TrimSpace(currency));
  for (char& ch : c) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return c == "$" || c == "US$" || c == "USD";
}

std::tuple<std::string, bool, bool> reasonixPermissionMeta(std::string_view meta) {
  json v = json::parse(meta, nullptr, false);
  // The temporary string lives until the lookup is done. The result points into v, not into the
  // name, so it stays valid for the rest of the function.
  const json* vendor = reasonixMember(v, std::string(kReasonixVendorDomain).c_str());
  if (!vendor || !vendor->is_object()) return {"", false, false};
  std::string tool;
  if (!reasonixReadString(*vendor, "tool", tool)) return {"", false, false};
  bool fresh = false;
  if (const json* f = reasonixMember(*vendor, "fresh"); f && !f->is_null()) {
    if (!f->is_boolean()) return {"", false, false};
    fresh = f->get<bool>();
  }
  std::string t(TrimSpace(tool));
  bool has = !t.empty();
  // fresh is reported even without a tool name: {"fresh": true} gives ("", true, false), and the
  // policy still treats such a call as fresh. The emptiness is read before t is moved from.
  return {std::move(t), fresh, has};
}

bool reasonixPermissionMetadataMissing(std::string_view params) {
  auto r = decodePermissionRequest(params);
  if (!r || isInteractive(*r)) return false;
  // The metadata goes back to text because reasonixPermissionMeta takes raw JSON; an absent
  // "_meta" arrives there as "{}".
  return !std::get<2>(reasonixPermissionMeta(r->meta.dump()));
}

// The interactive test comes before the metadata, so a question is refused and recorded whatever
// tool it names.
std::tuple<std::string, bool, bool, std::string> selectReasonixPermissionOption(std::string_view params) {
  auto r = decodePermissionRequest(params);
  if (!r) return {"", false, false, ""};
  if (isInteractive(*r)) {
    std::string refusal = "Reasonix requested interactive user input, which is unavailable in an unattended Tevalon task";
    // A title of blanks counts as none, which keeps the refusal from ending in a bare colon.
    if (std::string_view title = TrimSpace(r->title); !title.empty()) {
      refusal += ": " + cutRunes(title, kRefusalTitleRunes);
    }
    auto [id, granted, answered] = rejectOnce(*r);
    return {id, granted, answered, refusal};
  }
  auto [tool, fresh, has] = reasonixPermissionMeta(r->meta.dump());
  if (!fresh && !protectedTools().contains(tool)) {
    // The generic choice decodes the request itself, so it gets the original params.
    auto [id, granted, answered] = selectACPPermissionOption(params);
    return {id, granted, answered, ""};
  }
  auto [id, granted, answered] = rejectOnce(*r);
  return {id, granted, answered, ""};
}

std::pair<int64_t, int64_t> reasonixStatusCapabilitySchemas(std::string_view initResult) {
  json v = json::parse(initResult, nullptr, false);
  const json* caps = reasonixMember(v, "agentCapabilities");
  const json* meta = caps ? reasonixMember(*caps, "_meta") : nullptr;
  // A missing extension, a non-object and a version of the wrong type all read as 0. The lambda
  // holds a pointer into v and must be used before v goes out of scope.
  auto version = [meta](std::string_view name) -> int64_t {
    if (!meta) return 0;
    const json* ext = reasonixMember(*meta, std::string(name).c_str());
    int64_t n = 0;
    if (!ext || !ext->is_object() || !reasonixReadInt(*ext, "schemaVersion", n)) return 0;
    return n;
  };
  return {version(kReasonixStatusExtension), version(kReasonixStatusUpdateExtension)};
}

void warnReasonixCapabilityGaps(const Logger& log, std::string_view initResult) {
  auto [status, update] = reasonixStatusCapabilitySchemas(initResult);
  if (status == 1 && update == 1) return;
  log.Warn("reasonix ACP status capabilities are unavailable or incompatible; usage and cost reporting may be incomplete",
           {{"session_status_schema_version", status}, {"status_update_schema_version", update}});
}

bool isReasonixSessionLeaseConflict(const Error& err) {
  const acpRPCError* e = As<acpRPCError>(err);
  // -32600 is JSON-RPC's general "invalid request" code, so it cannot identify the conflict alone
  // and the text has to decide.
  if (!e || e->Code != -32600) return false;
  // Message and data are searched as one text because the two phrases may be split between them:
  // "Session s1 is in use" in one, "close the other Reasonix window first" in the other.
  std::string text = ToLower(e->Msg + " " + e->Data);
  return text.find(" in use") != std::string::npos && text.find("close the other reasonix") != std::string::npos;
}

std::string reasonixSessionNewError(const Error& err) {
  std::string why = err.Message();
  std::string lower = ToLower(why);
  // The search runs on a lower-case copy, while the reported text keeps the agent's own spelling.
  if (lower.find("not configured") != std::string::npos || lower.find("no default_model configured") != std::string::npos) {
    return "reasonix session/new failed: " + why + "; run `reasonix setup` in the runtime owner's environment and retry";
  }
  return "reasonix session/new failed: " + why;
}

// text is used only for a failure that the run context does not explain.
std::pair<std::string, std::string> reasonixRequestFailure(const Context& runCtx, Duration timeout,
                                                           const std::string& text) {
  // Asked before Done(), so a run past its deadline reports a timeout even if the context counts
  // as done too.
  if (Is(runCtx.Err(), ErrDeadlineExceeded())) {
    if (timeout <= Duration::zero()) return {ResultTimeout, "reasonix execution timed out"};
    return {ResultTimeout, "reasonix timed out after " + FormatDuration(timeout)};
  }
  if (runCtx.Done()) return {ResultAborted, "execution cancelled"};
  return {ResultFailed, text};
}

// Describes how the program is started and spoken to. The profile, planner and sandbox flags are
// fixed arguments; a caller's own values for the blocked flags are filtered out through s.blocked.
acpBackendSpec reasonixACPSpec() {
  acpBackendSpec s;
  s.name = "reasonix";
  s.defaultExecutable = "reasonix";
  s.fixedArgs = {"acp",        "--profile",      "balanced", "--planner",        "auto", "--sandbox-network",
                 "auto",       "--sandbox-bash", "auto",     "--workspace-only"};
  s.trusted = {{0, "acp"}};
  s.blocked = blockedArgsFor("reasonix");
  s.resumeMethod = "session/resume";
  s.gate = acpMessageGate::PromptFlag;
  s.toolName = reasonixToolNameFromTitle;
  s.systemPrompt = false;
  // 10 MiB, that is 10485760 bytes, for one line of protocol output.
  s.maxLineBytes = 10u << 20;
  return s;
}

kelm::Result<Session> reasonixBackend::Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) {
  // New for each call, so neither a refusal nor usage carries over from one run of this backend to
  // the next.
  auto st = std::make_shared<reasonixRunState>();
  st->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  return runACPSession(reasonixACPSpec(), reasonixSessionHooks(st), cfg, timings, ctx, prompt, std::move(opts));
}

std::unique_ptr<Backend> newReasonixBackend(Config cfg) { return std::make_unique<reasonixBackend>(std::move(cfg)); }

}  // namespace kelm::agent
