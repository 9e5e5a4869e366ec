/*
 * Adapts the dim agent to the shared ACP session runner: Execute only hands over a table of
 * settings and a set of hooks. The hooks refuse an agent that is too old, retry a resume while the
 * session is still locked, set the session's options and effort, announce the session before the
 * prompt and close it at the end. Failed requests are turned into a final status by method and by
 * the state of the run context. Closing the session has its own time limit, so it works even when
 * the run has timed out.
 */
#include "agent/backends/dim.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/acp/acp_effort.h"
#include "agent/acp/acp_updates.h"
#include "agent/backends/kimi.h"
#include "agent/hermes/hermes_client.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace kelm::agent {

using ojson = nlohmann::ordered_json;

namespace {

// Ends both version errors. The number in it has to agree with dimVersionSupported.
constexpr const char* kDimVersionNeed =
    "cross-run session resume requires dim >= 0.3.10 (0.3.10+ releases the per-process session lock on exit); please "
    "upgrade dimcode";

// A leading optionally signed decimal number of part.
std::optional<long long> leadingInt(std::string_view part) {
  // Whatever follows the digits is ignored: "10-rc1" gives 10 and "-3" gives -3, while "beta" or a
  // lone "+" gives nothing.
  size_t i = 0;
  bool neg = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) neg = part[i++] == '-';
  // Marks where the digits begin; if i has not moved past it, there were none.
  size_t digits = i;
  long long n = 0;
  while (i < part.size() && part[i] >= '0' && part[i] <= '9') {
    if (n < 1'000'000'000'000LL) n = n * 10 + (part[i] - '0');  // far beyond any version; no overflow
    ++i;
  }
  if (i == digits) return std::nullopt;
  return neg ? -n : n;
}

// session/close on a context of its own: sent after a timeout or cancel
// too; its answer does not matter.
void closeDimSession(acpSessionRun& run) {
  // Background has no deadline of its own, so the limit is what bounds the wait for an answer.
  auto [ctx, cancel] = WithTimeout(Background(), kDimCloseLimit);
  (void)run.client->request(ctx, "session/close", ojson{{"sessionId", run.sessionID}});
  cancel();
}

// The resume, retried while an earlier dim process still holds the
// session's lock.
kelm::Result<std::string> loadDimSession(acpSessionRun& run, const std::string& method, const ojson& params,
                                         Duration delay) {
  // Only a lock held by a process is retried; success, a session not found and other errors return
  // at once. attempt starts at 0, so at most kDimLoadRetries + 1 requests are sent, and the last
  // answer is returned even if the lock is still held.
  for (int attempt = 0;; ++attempt) {
    auto answer = run.request(method, params);
    if (answer || isACPSessionNotFound(answer.error()) || !isACPHeldByProcess(answer.error()) ||
        attempt == kDimLoadRetries) {
      return answer;
    }
    run.log.Warn("dim session/load: lock not yet released, retrying",
                 {{"backend", "dim"}, {"attempt", attempt + 1}, {"delay", FormatDuration(delay)}});
    auto timer = RealClock().NewTimer(delay);
    // Waits for the timer and the run context together, so a cancel or a timeout cuts the pause
    // short. In that case no timer case fires and the context's error is returned.
    auto fired = Select(run.ctx, {TimerCase(*timer)});
    timer->Stop();
    if (!fired) return Fail(Wrap(run.ctx.Err(), "dim session/load cancelled"));
  }
}

// The deadline is tested before the cancel throughout, because the context is done in both cases
// and a timeout would otherwise be reported as aborted.
std::optional<acpStepOutcome> failedRequest(acpSessionRun& run, const std::string& method, const Error& err) {
  acpStepOutcome o;
  const std::string why = err.Message();
  const bool deadline = Is(run.ctx.Err(), ErrDeadlineExceeded());
  const bool cancelled = run.ctx.Done();
  if (method == "session/load" || method == "session/new") {
    // Comes before the context checks, so a lost session is reported as lost even if the deadline
    // has passed in the meantime.
    if (method == "session/load" && isACPSessionNotFound(err)) {
      run.log.Warn("dim resumed session not found; the daemon will retry fresh",
                   {{"backend", "dim"}, {"requested_session", run.opts.ResumeSessionID}});
      o = {ResultFailed, "dim session/load: " + why, true, false};
    } else if (deadline) {
      o = {ResultTimeout, fmt::format("dim timed out during {}: {}", method, FormatDuration(run.opts.Timeout))};
    } else if (cancelled) {
      o = {ResultAborted, "dim aborted: " + why};
    } else {
      o = {ResultFailed, fmt::format("dim {} failed: {}", method, why)};
    }
    return o;
  }
  if (method == "session/set_model") {
    // By this step a session exists, so it is closed before the failure is returned.
    closeDimSession(run);
    o = {ResultFailed, fmt::format("dim could not switch to model {}: {}", Quote(run.opts.Model), why), false,
         run.resumed};
    return o;
  }
  if (method == "session/prompt") {
    // The session was already in use when the prompt failed, so its id is kept for a timeout, an
    // abort and a plain failure alike.
    o.keepSessionID = true;
    if (deadline) {
      std::tie(o.status, o.error) = std::pair{ResultTimeout, "dim timed out after " + FormatDuration(run.opts.Timeout)};
    } else if (cancelled) {
      std::tie(o.status, o.error) = std::pair{ResultAborted, std::string("execution cancelled")};
    } else {
      std::tie(o.status, o.error) = std::pair{ResultFailed, "dim session/prompt failed: " + why};
    }
    return o;
  }
  return std::nullopt;  // initialize: the template's rule
}

// Builds the callbacks for one run. They are called after this function has returned, so the delay
// is captured by value.
acpSessionHooks dimSessionHooks(Duration retryDelay) {
  acpSessionHooks h;
  h.requestFailure = failedRequest;
  // A missing version is refused just like one that is too old, since neither shows that the agent
  // releases its lock.
  h.afterInitialize = [](acpSessionRun&, std::string_view init) -> Status {
    std::string version = extractACPAgentVersion(init);
    if (version.empty()) return Fail(Errorf("dim did not report an agent version: {}", kDimVersionNeed));
    if (!dimVersionSupported(version)) return Fail(Errorf("dim {} is too old: {}", version, kDimVersionNeed));
    return {};
  };
  h.resumeRequest = [retryDelay](acpSessionRun& run, const std::string& method, const ojson& params) {
    return loadDimSession(run, method, params, retryDelay);
  };
  h.configureSession = [](acpSessionRun& run) -> std::optional<acpStepOutcome> {
    // Sent in this order, and the first refusal ends the run: if permission is refused, mode is
    // not sent.
    static const std::pair<const char*, const char*> settings[] = {{"permission", "full-access"}, {"mode", "agent"}};
    for (const auto& [id, value] : settings) {
      auto answer = run.request("session/set_config_option",
                                ojson{{"sessionId", run.sessionID}, {"configId", id}, {"value", value}});
      if (!answer) {
        closeDimSession(run);
        return acpStepOutcome{ResultFailed,
                              fmt::format("dim could not set session config {}={}: {}", id, value,
                                          answer.error().Message()),
                              false, run.resumed};
      }
      run.log.Info("dim session config set", {{"config", id}, {"value", value}, {"session_id", run.sessionID}});
    }
    // No outcome means that the run goes on.
    return std::nullopt;
  };
  h.sessionSettings = [](acpSessionRun& run) {
    // A borrowed pointer; the run owns the client and outlives the call below that uses it.
    hermesClient* c = run.client.get();
    // Calls the client directly, because the effort helper passes a context of its own choosing.
    acpRequestFunc request = [c](const Context& ctx, const std::string& method, const ojson& params) {
      return c->request(ctx, method, params);
    };
    // This hook returns nothing, so unlike the two options above, a refused effort does not end
    // the run from here.
    applyACPEffortOption(run.ctx, request, "dim", &run.log, run.sessionID, run.opts.Model.empty(), run.sessionResult,
                         run.opts.ThinkingLevel);
  };
  // Gives the reader of the session its id before the prompt is sent.
  h.beforePrompt = [](acpSessionRun& run) {
    Message m;
    m.Type = MessageStatus;
    m.Status = "running";
    m.SessionID = run.sessionID;
    run.emit(std::move(m));
  };
  h.beforeClose = closeDimSession;
  return h;
}

}  // namespace

// True from 0.3.10 on, compared as numbers: 0.3.9 is refused since 9 is below 10, although it
// sorts later as text. "v0.4.0" and "1.0.0" pass, "0.3" fails for want of a third part, and
// "0.3.10-rc1" passes because its third part reads as 10.
bool dimVersionSupported(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  long long parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    if (start > version.size()) return false;
    size_t dot = version.find('.', start);
    std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto n = leadingInt(part);
    if (!n) return false;
    parts[i] = *n;
    if (dot == std::string_view::npos) {
      if (i < 2) return false;  // fewer than three parts
      start = version.size() + 1;
    } else {
      start = dot + 1;
    }
  }
  // The first part that differs from 0.3 decides, so 0.4.0 passes at the second part and its last
  // number does not matter.
  if (parts[0] != 0) return parts[0] > 0;
  if (parts[1] != 3) return parts[1] > 3;
  return parts[2] >= 10;
}

acpBackendSpec dimACPSpec() {
  acpBackendSpec s;
  s.name = "dim";
  s.defaultExecutable = "dim";
  s.fixedArgs = {"acp"};
  // Has to match fixedArgs in position and text: index 0 is "acp" there.
  s.trusted = {{0, "acp"}};
  s.blocked = blockedArgsFor("dim");
  // failedRequest and the lock retry's messages know the resume by this name, so a change here has
  // to be made there too.
  s.resumeMethod = "session/load";
  s.gate = acpMessageGate::StreamOnly;
  // Tool titles are turned into names by the same function as for kimi.
  s.toolName = kimiToolNameFromTitle;
  s.readerWait = acpReaderWait::Together;
  s.modelKeyFromSession = true;
  s.modelKeyFromPromptResult = true;
  s.killTreeAfterResult = true;
  s.differentResumeIDWarning =
      "dim returned a different session id on resume — original was likely lost; continuing with the new id";
  s.sessionRecord = "session ready";
  s.sessionRecordResumed = true;
  return s;
}

// Settings and hooks are built anew for each call; the configuration, timings and retry delay come
// from the backend.
kelm::Result<Session> dimBackend::Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) {
  return runACPSession(dimACPSpec(), dimSessionHooks(loadRetryDelay), cfg, timings, ctx, prompt, std::move(opts));
}

std::unique_ptr<Backend> newDimBackend(Config cfg) { return std::make_unique<dimBackend>(std::move(cfg)); }

}  // namespace kelm::agent
