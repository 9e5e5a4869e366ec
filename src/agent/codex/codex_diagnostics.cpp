/*
 * Sets the limits of the turn watchdogs, reads what a Codex child wrote to standard error, and
 * turns stalled, timed-out or failed attempts into error text and log fields. The wait for a
 * turn's first item runs through one mutex-guarded record: start, then finish with an outcome and
 * a stderr classification, then snapshot to read it. The other functions keep nothing between
 * calls. Classification and the timeout text sanitize standard error themselves, while the
 * initialize text appends what it is given, so its caller must sanitize first.
 */
#include "agent/codex/codex_diagnostics.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/process/command.h"
#include "agent/process/run_owned.h"
#include "agent/process/stderr_tail.h"
#include "agent/version.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Going through unsigned char matters: std::tolower is undefined for negative values, which
  // bytes above 0x7F become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Counts matches that do not overlap, resuming the search just past each hit. The needle must not
// be empty, or the position would never advance.
int64_t countOccurrences(std::string_view text, std::string_view needle) {
  int64_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Blanks count as empty for choosing the fallback, but a value that is kept comes back untrimmed.
std::string orUnknown(std::string_view v, std::string_view fallback = "unknown") {
  std::string_view t = TrimSpace(v);
  return std::string(t.empty() ? fallback : v);
}

constexpr std::string_view kModelRefreshFailure = "failed to refresh available models";

}  // namespace

Duration codexSemanticInactivityTimeout(const ExecOptions& opts) {
  return opts.SemanticInactivityTimeout > Duration::zero() ? opts.SemanticInactivityTimeout
                                                           : kCodexDefaultSemanticInactivityTimeout;
}

Duration codexFirstItemTimeout(const ExecOptions& opts) {
  if (opts.FirstTurnNoProgressTimeout > Duration::zero()) return opts.FirstTurnNoProgressTimeout;
  Duration s = codexSemanticInactivityTimeout(opts);
  if (s <= Duration::zero() || s > kCodexDefaultFirstItemTimeout) return kCodexDefaultFirstItemTimeout;
  // Multiplying before dividing keeps the fraction exact to the tick: 30 s gives 24 s and 60 s
  // gives 48 s, while a single tick gives 4/5 = 0 and falls back to s below.
  Duration d = s * 4 / 5;
  return d > Duration::zero() ? d : s;
}

// Works on a sanitized, lower-cased copy, so every phrase searched for here must be written in
// lower case.
codexStderrClassification classifyCodexStartupStderr(std::string_view stderrText, bool timeout) {
  std::string text = lower(sanitizeAgentDiagnostic(stderrText));
  codexStderrClassification c;
  c.modelRefreshFailure = countOccurrences(text, kModelRefreshFailure);
  // This longer phrase contains the shorter one, so each hit here is also counted in
  // modelRefreshFailure.
  c.modelRefreshTimeout =
      countOccurrences(text, "failed to refresh available models: timeout waiting for child process to exit");
  std::string_view rest = text;
  for (;;) {
    std::size_t nl = rest.find('\n');
    // With no line feed left, nl is npos and substr takes the whole remainder, so an unterminated
    // last line is examined before the loop ends.
    std::string_view line = rest.substr(0, nl);
    // All the words must share one line, in any order. "mcp transport ready" does not count
    // because it names no failure.
    if (line.find("mcp") != std::string_view::npos && line.find("transport") != std::string_view::npos &&
        (line.find("error") != std::string_view::npos || line.find("failed") != std::string_view::npos ||
         line.find("closed") != std::string_view::npos)) {
      ++c.mcpInitTransport;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Set only when the timeout has no other explanation, so it is 0 whenever one of the causes
  // above was counted.
  c.bareTimeout = (timeout && c.modelRefreshFailure == 0 && c.mcpInitTransport == 0) ? 1 : 0;
  return c;
}

void codexFirstItemWaitObservation::start(TimePoint at, const std::string& id) {
  std::lock_guard lock(mu);
  // A default TimePoint stands for "not started", so a real start must never carry that value.
  if (startedAt != TimePoint{}) return;
  startedAt = at;
  turnID = id;
}

void codexFirstItemWaitObservation::finish(TimePoint at, const std::string& how,
                                           const codexStderrClassification& cls) {
  std::lock_guard lock(mu);
  // An empty outcome does not close the record: a finish with an empty text leaves it open for a
  // later one.
  if (startedAt == TimePoint{} || !outcome.empty()) return;
  finishedAt = at;
  outcome = how;
  stderrClass = cls;
}

codexFirstItemWaitObservation::snapshotData codexFirstItemWaitObservation::snapshot() const {
  std::lock_guard lock(mu);
  snapshotData s;
  // Checked under the same lock as the copies below, so a reader gets either a complete record or
  // the defaults, never a half-written mix.
  s.present = startedAt != TimePoint{} && finishedAt != TimePoint{} && !outcome.empty();
  if (!s.present) return s;
  s.wait = finishedAt - startedAt;
  s.turnID = turnID;
  s.outcome = outcome;
  s.stderrClass = stderrClass;
  return s;
}

bool codexFirstItemWaitObservation::started() const {
  std::lock_guard lock(mu);
  return startedAt != TimePoint{};
}

std::string formatCodexDiagnosticFields(std::string_view version, std::string_view threadID, std::string_view turnID,
                                        std::string_view model) {
  return fmt::format("codex_version={} thread_id={} turn_id={} model={}", Quote(orUnknown(version)),
                     Quote(orUnknown(threadID)), Quote(orUnknown(turnID)), Quote(orUnknown(model, "default(empty)")));
}

std::string buildCodexTimeoutDiagnosticError(std::string_view stderrText, const codexTimeoutDiagnostic& d) {
  std::string sanitized = sanitizeAgentDiagnostic(stderrText);
  std::string fields = formatCodexDiagnosticFields(d.version, d.threadID, d.turnID, d.model);
  std::string text;
  // Any kind other than semantic inactivity, the default 0 included, gets the no-progress text.
  if (d.kind == kCodexDiagSemanticInactivity) {
    text = fmt::format("codex semantic inactivity timeout after {} without agent progress (last activity: {}; {})",
                       FormatDuration(d.limit), orUnknown(d.lastActivity), fields);
  } else {
    text = fmt::format(
        "codex app-server no progress timeout after {}: received turn start but no item, message, tool, "
        "turn/completed, or error event ({})",
        FormatDuration(d.limit), fields);
  }
  if (sanitized.find(kModelRefreshFailure) != std::string::npos) {
    text +=
        "; diagnosis: Codex could not load its model catalog, which blocks the first turn. This is usually a "
        "transient network failure reaching the Codex service. Check network/proxy connectivity and retry the task, "
        "or switch to another runtime while the Codex service is unreachable";
  }
  // Standard error goes last, after any diagnosis, and only in its sanitized form.
  if (!sanitized.empty()) text += "; codex stderr: " + sanitized;
  return text;
}

std::string detectCodexVersionForDiagnostics(const std::string& exe, const std::vector<std::string>& prefix,
                                             const Logger* logger, const std::vector<std::string>& env, Clock& clock) {
  // A fresh context: the probe also runs after the run was cancelled.
  auto [ctx, cancel] = WithTimeout(Background(), kCodexVersionProbeTimeout, clock);
  // A null logger becomes an empty optional, since dereferencing it would be undefined.
  Command command{exe, prefix, logger ? std::optional<Logger>(*logger) : std::nullopt};
  auto cmd = command.exec(ctx, {"--version"});
  cmd->Env = env;
  cmd->clock = &clock;
  hideAgentWindow(*cmd);
  auto [out, err] = outputOwned(*cmd, logger);
  // Released here, before the branches, so that both the failure and the success path have given
  // up the timer context.
  cancel();
  if (err) {
    if (logger) logger->Debug("codex version diagnostic failed", {{"error", err}});
    return "unknown";
  }
  auto [line, found] = extractVersionLine(out);
  (void)found;
  std::string_view v = TrimSpace(line);
  // Every way to fail ends in "unknown": a probe error above, or output whose version line is
  // blank.
  return v.empty() ? "unknown" : std::string(v);
}

std::string describeCodexSemanticActivity(const Message& m) {
  if (m.Type == MessageStatus && !m.Status.empty()) return "status:" + m.Status;
  // A tool message without a tool name falls through to the bare type, so the text never ends in a
  // dangling colon.
  if ((m.Type == MessageToolUse || m.Type == MessageToolResult) && !m.Tool.empty()) return m.Type + ":" + m.Tool;
  return m.Type;
}

void logCodexAgentMessage(const Logger* logger, const Message& m) {
  if (!logger) return;
  // Content and output are logged by size only, which keeps the message texts out of the log. A
  // tool result gets a second record below.
  logger->Info("codex agent message received", {{"type", m.Type},
                                                {"tool", m.Tool},
                                                {"call_id", m.CallID},
                                                {"status", m.Status},
                                                {"content_len", m.Content.size()},
                                                {"output_len", m.Output.size()}});
  if (m.Type == MessageToolResult) {
    logger->Info("codex tool_result observed", {{"tool", m.Tool}, {"call_id", m.CallID}, {"output_len", m.Output.size()}});
  }
}

codexInitializeFailure codexInitializeFailureText(const Error& err, bool timeout, bool activity, bool reaped,
                                                  std::string_view sanitizedStderr) {
  codexInitializeFailure f;
  f.text = "codex initialize failed: " + err.Message();
  // Standard error is left out when the wait was cut short by a timeout, deadline or cancellation,
  // and added only when initialize failed in another way.
  bool ctxErr = Is(err, ErrDeadlineExceeded()) || Is(err, ErrCanceled());
  if (!timeout && !ctxErr && !sanitizedStderr.empty()) {
    f.text += "; codex stderr: ";
    f.text += sanitizedStderr;
  }
  // All three conditions are needed. Activity means the server may already have acted on the
  // request, and an unreaped process could still be running beside a second attempt.
  f.retrySafe = timeout && !activity && reaped;
  if (timeout && !reaped) f.text += "; retry suppressed: process cleanup/reap not confirmed";
  return f;
}

}  // namespace kelm::agent
