#pragma once
// The outcome of a task run: how the agent's final agent::Result becomes the
// TaskResult the task worker reports, and the result's wire form.
//
// The server only knows three statuses ("completed", "blocked",
// "cancelled"); every other ending of a run (failed, aborted, timed out,
// stopped by the idle watchdog, a completion whose output is only the
// agent's fallback text) is "blocked" with a failure reason, so the server
// can tell the user why without reading the agent's text itself.
//
// Everything here is a pure function of its arguments, except the session
// check of classifyTaskOutcome, which calls the given rolloutCheck (it may
// wait). Safe for concurrent use.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backend.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "daemon/api/api_records.h"
#include "daemon/task/run/task_runner.h"

namespace kelm::daemon::task {

// How long the outcome waits for a Codex session's rollout file to appear
// in the task's Codex home before it withholds the session id.
inline constexpr Duration kCodexRolloutCheckBudget = std::chrono::seconds(2);

// The usage list of a run: one entry per model of usage, Provider set to
// provider, skipping a model whose four token counters are all zero and
// whose cost is not positive (a model the agent named but never billed).
// Entries come in the map's order, but callers must not rely on any order.
std::vector<TaskUsageEntry> taskUsageEntries(std::string_view provider,
                                             const std::map<std::string, agent::TokenUsage>& usage);

// The note appended to the failure text of a Hermes run that found no LLM
// provider configured while running on a per-task Hermes home: the user's
// shell may use another home than the one the daemon seeded the task from.
std::string_view hermesHomeNote();

// What classifyTaskOutcome needs besides the agent's result.
struct taskOutcomeInputs {
  std::string provider;        // the run's agent type: "claude", "codex", "hermes" …
  Duration agentTimeout{0};    // the daemon's agent timeout (0: none); named in a bare timeout's text
  Duration agentIdleWatchdog{0};  // named in a bare idle-watchdog stop's text
  std::string workDir;         // the environment's work directory
  std::string envRoot;         // the environment's root directory
  std::string codexHome;       // the task's Codex home; empty when the run has none
  bool hasHermesHome = false;  // the environment gave the run its own Hermes home
  std::string priorSessionID;  // the task's prior session as the run left it

  // Whether the session's rollout is present in codexHome, waiting at most
  // the given budget (kCodexRolloutCheckBudget); it must answer yes at once
  // for an empty codexHome. Required.
  std::function<bool(const Context& ctx, const std::string& codexHome, std::string_view sessionID, Duration budget)>
      rolloutCheck;
};

// The outcome of one run and the two values the way out of the run writes
// into the result (the result returned here leaves SessionRolloutMissing
// and RetiredSessionID unset).
struct taskOutcomeVerdict {
  TaskResult result;
  bool rolloutMissing = false;  // the rollout check withheld the session id
};

// Turns the run's final result into the task's result, in this order:
//  1. the usage list (taskUsageEntries);
//  2. a non-empty session id whose rollout in.rolloutCheck does not find
//     within kCodexRolloutCheckBudget is withheld (warn "codex session
//     rollout not present in task CODEX_HOME; withholding resume pointer
//     and flagging continuity gap") and rolloutMissing set;
//  3. by status:
//     - "completed": completed with the output as comment, or blocked when
//       support::classifyPoisonedOutput names a reason for a non-empty
//       output;
//     - "timeout": blocked with the error text (or "<provider> timed out
//       after <agentTimeout>"), reason "codex_semantic_inactivity" when
//       support::classifyResumeUnsafeTimeout says so, else "timeout";
//     - "idle_watchdog": blocked with reason "idle_watchdog" and the error
//       text (or idleWatchdogReason(agentIdleWatchdog)), never classified;
//     - "cancelled": cancelled, comment "task cancelled by server";
//     - anything else: blocked with the error text (or "<provider>
//       execution <status>"); the reason from support::classifyPoisonedError,
//       else support::classifyResumeUnsafeTransport (which also retires
//       in.priorSessionID into retiredSessionID when that is still empty),
//       else agent::Classify; a Hermes run with its own home whose text
//       agent::ProviderUnconfigured recognises gets hermesHomeNote(); then
//       annotateCodexRetiredCompaction.
// Every result carries the session id (after step 2), work directory,
// environment root and usage list. Never fails. Warnings go to logger.
taskOutcomeVerdict classifyTaskOutcome(const Context& ctx, const agent::Result& res, const taskOutcomeInputs& in,
                                       std::string& retiredSessionID, const Logger& logger);

// The JSON object of a result: "status", "comment", then "branch_name",
// "env_type", "session_id", "work_dir", "durable_work_dir" and "usage",
// each left out when empty. EnvRoot, FailureReason, SessionRolloutMissing
// and RetiredSessionID are never written.
void AppendJSON(std::string& out, const TaskResult& result);

}  // namespace kelm::daemon::task
