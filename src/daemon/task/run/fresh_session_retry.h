#pragma once
// The fresh-session retry: a resumed run that failed in a way a fresh
// session can mend (shouldRetryWithFreshSession, resume_gates.h) is run once
// more without the resume, and the two outcomes are reconciled so that the
// task reports the better outcome and the token usage of both attempts.
//
// The retry runs on the task runner's thread and changes the runner's
// private copies of the task, the environment context and the run options;
// the message sequence counter is the one value it shares with the first
// run (and with that run's drain worker, which may still be flushing), and
// it is changed atomically. At most one retry per task; the retry is never
// itself retried.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/backend.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/task/prompt/prompt.h"

namespace kelm::daemon {
class Daemon;
struct Task;
}  // namespace kelm::daemon
namespace kelm::daemon::execenv {
struct TaskContextForEnv;
}

namespace kelm::daemon::task {

// The providers that take the runtime brief as their system prompt rather
// than from an instruction file.
bool providerTakesBriefAsSystemPrompt(std::string_view provider);

// Which outcome the task keeps after a retry, with the tool-call count that
// goes with it:
//  - the retry could not start (retryErr set): first, its Usage set to
//    firstUsage, and firstToolCalls;
//  - the retry established a session or completed: retry, its Usage
//    replaced by mergeUsage(firstUsage, retry's Usage), and retryToolCalls;
//  - otherwise: first, its Usage replaced by mergeUsage(firstUsage, retry's
//    Usage), and firstToolCalls.
// So the usage of every attempt that ran is reported. Pure.
std::pair<agent::Result, int32_t> reconcileFreshRetryResult(const std::map<std::string, agent::TokenUsage>& firstUsage,
                                                            int32_t firstToolCalls, int32_t retryToolCalls,
                                                            const Error& retryErr, agent::Result first,
                                                            agent::Result retry);

// What the retry sequence gives back: the final result and tool-call count
// (reconciled) and the session id it retired (empty when the first
// rejection was transient).
struct freshRetryOutcome {
  agent::Result result;
  int32_t toolCalls = 0;
  std::string retiredSessionID;
};

// The retry sequence, for the task runner once shouldRetryWithFreshSession
// holds for the first run:
//  1. keeps first.Usage and firstToolCalls;
//  2. retires the task's PriorSessionID unless first.ResumeRejectedTransient
//     is set (a transient rejection leaves the session usable later);
//  3. warns "session resume failed, retrying with fresh session" (error);
//  4. clears the resume: opts' ResumeSessionID, ResumeExpected and
//     ResumeContinuityNotice, the task's PriorSessionID; sets the task's
//     PriorSessionResumeUnavailable; clears envCtx.PriorSessionResumed;
//  5. writes the runtime brief again for workDir (InjectRuntimeConfig). A
//     write failure warns "execenv: re-inject cold runtime config for fresh
//     retry failed (non-fatal)" and keeps opts.SystemPrompt; on success the
//     providers that take the brief as their system prompt get the new
//     brief as opts.SystemPrompt;
//  6. builds the prompt again (BuildPrompt with promptOptions), which now
//     carries the session continuity notice;
//  7. runs d.executeAndDrain once more with the same ctx, backend, logger,
//     seq, task id and codexHome, so message numbers go on rising;
//  8. a retry that could not start logs at error level "fresh session also
//     failed to start; keeping the original poisoned result"; one that
//     failed without establishing a session warns "fresh session retry also
//     failed without establishing a new session; keeping the original
//     poisoned result" (retry_status, retry_error);
//  9. reconciles with reconcileFreshRetryResult.
// task, envCtx and opts are changed in place and stay changed (the caller's
// later steps see the task as a fresh session). seq must not be null.
freshRetryOutcome runFreshSessionRetry(Daemon& d, const Context& ctx, agent::Backend& backend,
                                       agent::ExecOptions& opts, const std::shared_ptr<std::atomic<int32_t>>& seq,
                                       std::span<const PromptOption> promptOptions, Task& task,
                                       execenv::TaskContextForEnv& envCtx, std::string_view provider,
                                       const std::string& workDir, const std::string& codexHome,
                                       const agent::Result& first, int32_t firstToolCalls, const Logger& logger);

}  // namespace kelm::daemon::task
