// How a run's final agent result becomes the task's result.
#include "daemon/task/run/task_outcome.h"

#include <fmt/format.h>

#include "agent/task_failure.h"
#include "base/gofmt.h"
#include "daemon/task/run/backend_run.h"
#include "daemon/support/poisoned.h"
#include "daemon/api/wire_codec.h"

namespace kelm::daemon::task {

namespace {

constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusBlocked = "blocked";
constexpr std::string_view kStatusCancelled = "cancelled";
// Serves twice: as the status classifyTaskOutcome compares res.Status with, and as the failure
// reason it then writes. Changing the text would also stop the watchdog's stops from being
// recognised, and they would fall through to failedOutcome.
constexpr std::string_view kIdleWatchdogReason = "idle_watchdog";
constexpr std::string_view kTimeoutReason = "timeout";
constexpr std::string_view kCancelledComment = "task cancelled by server";

// Fills just the status, comment and reason. Assigning its return value replaces the whole
// TaskResult, so classifyTaskOutcome sets the session, directories and usage after its status
// branches, not before.
TaskResult blocked(std::string comment, std::string_view reason) {
  TaskResult r;
  r.Status = kStatusBlocked;
  r.Comment = std::move(comment);
  r.FailureReason = reason;
  return r;
}

// The reason and final text of a run that failed (or aborted, or ended with
// a status this daemon does not know).
TaskResult failedOutcome(const agent::Result& res, const taskOutcomeInputs& in, std::string& retiredSessionID,
                         const Logger& logger) {
  // The agent's own error wins; without one the text is built from the status, so a claude run
  // ending as "paused" reads "claude execution paused". The classifiers below then work on that
  // built text.
  std::string text = !res.Error.empty() ? res.Error : fmt::format("{} execution {}", in.provider, res.Status);
  support::poisonedMatch unsafe = support::classifyPoisonedError(text);
  // The transport check runs just when the poisoned check found nothing, and it alone writes
  // retiredSessionID. A poisoned error therefore blocks the task with its code but leaves the
  // prior session unretired.
  if (!unsafe.matched) {
    unsafe = support::classifyResumeUnsafeTransport(in.provider, text);
    // A fresh-session retry may already have retired the session it gave
    // up on; that one stays the session never to resume.
    if (unsafe.matched && retiredSessionID.empty() && !in.priorSessionID.empty()) {
      retiredSessionID = in.priorSessionID;
    }
  }
  std::string reason;
  if (unsafe.matched) {
    logger.Warn("agent failed with a resume-unsafe error, retiring the session",
                {{"failure_reason", unsafe.code}});
    reason = unsafe.code;
  } else {
    reason = agent::Classify(text);
  }
  // Notes are added after the reason is settled, so their wording can't sway agent::Classify or
  // the poisoned checks. Moving this above the classification could change the reported reason.
  if (in.provider == "hermes" && in.hasHermesHome && agent::ProviderUnconfigured(text)) {
    text += hermesHomeNote();
  }
  text = annotateCodexRetiredCompaction(text, in.provider);
  return blocked(std::move(text), reason);
}

}  // namespace

std::vector<TaskUsageEntry> taskUsageEntries(std::string_view provider,
                                             const std::map<std::string, agent::TokenUsage>& usage) {
  std::vector<TaskUsageEntry> out;
  for (const auto& [model, u] : usage) {
    // Counters are compared with zero but the cost by sign: with zero counters, a cost of -5 ticks
    // is dropped and 7 is kept. One non-zero counter keeps the model whatever its cost, and the
    // cost is then copied unchanged.
    if (u.InputTokens == 0 && u.OutputTokens == 0 && u.CacheReadTokens == 0 && u.CacheWriteTokens == 0 &&
        u.CostUSDTicks <= 0) {
      continue;
    }
    out.push_back(TaskUsageEntry{
        .Provider = std::string(provider),
        .Model = model,
        .InputTokens = u.InputTokens,
        .OutputTokens = u.OutputTokens,
        .CacheReadTokens = u.CacheReadTokens,
        .CacheWriteTokens = u.CacheWriteTokens,
        .CostUSDTicks = u.CostUSDTicks,
    });
  }
  return out;
}

std::string_view hermesHomeNote() {
  return " [kelm] hermes did not read the HERMES_HOME your shell uses: this task ran against a per-task overlay, "
         "seeded from the home the daemon process resolved. The daemon log line \"hermes home resolved\" for this "
         "task names that source home \u2014 if your hermes config lives somewhere else, set HERMES_HOME in the "
         "agent's custom_env to point at it.";
}

taskOutcomeVerdict classifyTaskOutcome(const Context& ctx, const agent::Result& res, const taskOutcomeInputs& in,
                                       std::string& retiredSessionID, const Logger& logger) {
  taskOutcomeVerdict v;
  std::vector<TaskUsageEntry> usage = taskUsageEntries(in.provider, res.Usage);

  // A session id whose rollout never reached the task's Codex home cannot
  // be resumed by the next turn; naming it would only make that turn fail.
  std::string sessionID = res.SessionID;
  // An empty id skips the check and so the wait. The check comes before the status branches, so a
  // cancelled or failed run loses an unresumable id just as a completed one does. The warning is
  // logged before the clear because it names the id.
  if (!sessionID.empty() && !in.rolloutCheck(ctx, in.codexHome, sessionID, kCodexRolloutCheckBudget)) {
    logger.Warn("codex session rollout not present in task CODEX_HOME; withholding resume pointer and flagging "
                "continuity gap",
                {{"session_id", sessionID}, {"codex_home", in.codexHome}, {"status", res.Status}});
    sessionID.clear();
    v.rolloutMissing = true;
  }

  TaskResult& r = v.result;
  if (res.Status == agent::ResultCompleted) {
    support::poisonedMatch poisoned;
    // Empty output is not classified: poisoned stays unmatched and the task completes with an
    // empty comment.
    if (!res.Output.empty()) poisoned = support::classifyPoisonedOutput(res.Output);
    if (poisoned.matched) {
      logger.Warn("agent finished with poisoned fallback output, classifying as blocked",
                  {{"failure_reason", poisoned.code}});
      r = blocked(res.Output, poisoned.code);
    } else {
      r.Status = kStatusCompleted;
      r.Comment = res.Output;
    }
  } else if (res.Status == agent::ResultTimeout) {
    // The limit is named just when the agent gave no error: gemini with 90 minutes reads "gemini
    // timed out after 1h30m0s", and a limit of zero reads "0s".
    std::string text = !res.Error.empty() ? res.Error
                                          : fmt::format("{} timed out after {}", in.provider,
                                                        FormatDuration(in.agentTimeout));
    support::poisonedMatch unsafe = support::classifyResumeUnsafeTimeout(in.provider, text);
    if (unsafe.matched) {
      logger.Warn("agent timed out with resume-unsafe session, classifying as blocked",
                  {{"failure_reason", unsafe.code}});
    }
    // A resume-unsafe timeout changes the reason but, unlike failedOutcome, doesn't touch
    // retiredSessionID.
    r = blocked(std::move(text), unsafe.matched ? unsafe.code : kTimeoutReason);
  } else if (res.Status == kIdleWatchdogReason) {
    // The watchdog's own verdict: the classifier would only guess at a
    // text the daemon wrote itself.
    r = blocked(!res.Error.empty() ? res.Error : idleWatchdogReason(in.agentIdleWatchdog), kIdleWatchdogReason);
  } else if (res.Status == agent::ResultCancelled) {
    // The agent's output and error are both dropped here, and FailureReason stays empty.
    r.Status = kStatusCancelled;
    r.Comment = kCancelledComment;
  } else {
    r = failedOutcome(res, in, retiredSessionID, logger);
  }

  r.SessionID = std::move(sessionID);
  r.WorkDir = in.workDir;
  r.EnvRoot = in.envRoot;
  r.Usage = std::move(usage);
  return v;
}

namespace {
using wire::F;
// The tuple's order is the order of the JSON members. Entries marked true are left out when empty;
// status and comment lack the mark and are written even when empty.
constexpr auto kTaskResultFields = std::make_tuple(
    F("status", &TaskResult::Status), F("comment", &TaskResult::Comment),
    F("branch_name", &TaskResult::BranchName, true), F("env_type", &TaskResult::EnvType, true),
    F("session_id", &TaskResult::SessionID, true), F("work_dir", &TaskResult::WorkDir, true),
    F("durable_work_dir", &TaskResult::DurableWorkDir, true), F("usage", &TaskResult::Usage, true));
}  // namespace

// Adds to the end of out without clearing it, so a caller that reuses a buffer must clear it
// first.
void AppendJSON(std::string& out, const TaskResult& result) { wire::AppendRecord(out, result, kTaskResultFields); }

}  // namespace kelm::daemon::task
