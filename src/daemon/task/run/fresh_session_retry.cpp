/*
 * Runs a task's agent once more without its earlier session and settles which of the two results
 * counts. The order matters: what is needed from the first run is saved, then the resume state is
 * wiped from the options, the task and the environment context, and only then are the brief and
 * the prompt built from that state. The second run's outcome goes through a pure function that
 * picks the result and adds up the usage.
 */
#include "daemon/task/run/fresh_session_retry.h"

#include "daemon/lifecycle/daemon.h"
#include "daemon/execenv/brief/runtime_brief_inject.h"
#include "daemon/execenv/prepare/task_context.h"
#include "daemon/task/run/backend_run.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {

bool providerTakesBriefAsSystemPrompt(std::string_view provider) {
  return provider == "kimi" || provider == "qwenpaw" || provider == "traecli" || provider == "openclaw";
}

std::pair<agent::Result, int32_t> reconcileFreshRetryResult(const std::map<std::string, agent::TokenUsage>& firstUsage,
                                                            int32_t firstToolCalls, int32_t retryToolCalls,
                                                            const Error& retryErr, agent::Result first,
                                                            agent::Result retry) {
  if (retryErr) {
    first.Usage = firstUsage;
    return {std::move(first), firstToolCalls};
  }
  // Either sign is enough: a retry that failed but has a session id still replaces the first
  // result. Tool calls are not added up as usage is; with 3 calls in the first run and 5 in the
  // retry, the count returned is 5 here and 3 in the other branches.
  if (!retry.SessionID.empty() || retry.Status == "completed") {
    retry.Usage = mergeUsage(firstUsage, retry.Usage);
    return {std::move(retry), retryToolCalls};
  }
  first.Usage = mergeUsage(firstUsage, retry.Usage);
  return {std::move(first), firstToolCalls};
}

freshRetryOutcome runFreshSessionRetry(Daemon& d, const Context& ctx, agent::Backend& backend,
                                       agent::ExecOptions& opts, const std::shared_ptr<std::atomic<int32_t>>& seq,
                                       std::span<const PromptOption> promptOptions, Task& task,
                                       execenv::TaskContextForEnv& envCtx, std::string_view provider,
                                       const std::string& workDir, const std::string& codexHome,
                                       const agent::Result& first, int32_t firstToolCalls, const Logger& logger) {
  freshRetryOutcome out;
  const std::map<std::string, agent::TokenUsage> firstUsage = first.Usage;
  // Has to run before PriorSessionID is cleared below, or the retired id would always come out
  // empty.
  if (!first.ResumeRejectedTransient) out.retiredSessionID = task.PriorSessionID;
  logger.Warn("session resume failed, retrying with fresh session", {{"error", first.Error}});

  opts.ResumeSessionID.clear();
  opts.ResumeExpected = false;
  // The rebuilt prompt carries the notice from here on, so the backend's copy is dropped to keep
  // it from being given twice.
  opts.ResumeContinuityNotice.clear();
  task.PriorSessionID.clear();
  task.PriorSessionResumeUnavailable = true;
  envCtx.PriorSessionResumed = false;

  auto brief = execenv::InjectRuntimeConfig(workDir, provider, envCtx);
  if (!brief.Err) {
    logger.Warn("execenv: re-inject cold runtime config for fresh retry failed (non-fatal)",
                {{"error", brief.Err.error()}});
  } else if (providerTakesBriefAsSystemPrompt(provider)) {
    opts.SystemPrompt = std::move(brief.Content);
  }

  const std::string prompt = BuildPrompt(task, provider, promptOptions);
  backendRunOutcome retry = d.executeAndDrain(ctx, backend, prompt, logger, seq, opts, task.ID, codexHome);
  if (retry.err) {
    logger.Error("fresh session also failed to start; keeping the original poisoned result", {{"error", retry.err}});
  } else if (retry.result.Status != "completed" && retry.result.SessionID.empty()) {
    // This test is the exact opposite of the one by which reconcileFreshRetryResult keeps the
    // retry, so the message matches the choice made there; change both together.
    logger.Warn("fresh session retry also failed without establishing a new session; keeping the original poisoned "
                "result",
                {{"retry_status", retry.result.Status}, {"retry_error", retry.result.Error}});
  }
  // Only the result is moved out of retry, after the log calls above have read it; first is copied
  // because the caller still owns it.
  auto [result, toolCalls] = reconcileFreshRetryResult(firstUsage, firstToolCalls, retry.toolCalls, retry.err, first,
                                                       std::move(retry.result));
  out.result = std::move(result);
  out.toolCalls = toolCalls;
  return out;
}

}  // namespace kelm::daemon::task
