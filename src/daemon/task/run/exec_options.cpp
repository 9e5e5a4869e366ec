// The options of a task's agent run.
#include "daemon/task/run/exec_options.h"

#include <chrono>

#include "base/gofmt.h"
#include "daemon/config.h"
#include "daemon/support/thread_name.h"
#include "daemon/task/run/fresh_session_retry.h"
#include "daemon/task/prompt/prompt_pieces.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {

// Names are matched exactly and case-sensitively, so "Claude" falls through to the empty list just
// like an unknown provider.
std::vector<std::string> providerExtraArgs(const Config& cfg, std::string_view provider) {
  if (provider == "claude") return cfg.ClaudeArgs;
  if (provider == "codex") return cfg.CodexArgs;
  if (provider == "codebuddy") return cfg.CodebuddyArgs;
  if (provider == "qwen") return cfg.QwenArgs;
  if (provider == "qwenpaw") return cfg.QwenpawArgs;
  return {};
}

Duration providerIdleWatchdog(const Config& cfg, std::string_view provider) {
  if (provider == "opencode" || provider == "codearts") return cfg.OpenCodeIdleWatchdog;
  return Duration{0};
}

// Starts from a default-constructed ExecOptions, so a member not assigned here keeps its default,
// as SystemPrompt does for a provider outside the brief list.
agent::ExecOptions buildTaskExecOptions(const Config& cfg, const Task& task, const taskExecInputs& in) {
  agent::ExecOptions o;
  o.EnableTaskSupplement = in.supplementAccepted;
  o.Cwd = in.workDir;
  o.Model = in.model;
  if (providerTakesBriefAsSystemPrompt(in.provider)) o.SystemPrompt = in.briefContent;
  o.ThreadName = support::deriveTaskThreadName(task);
  o.MaxTurns = 0;
  o.Timeout = cfg.AgentTimeout;
  // The Codex limits are copied whatever in.provider is; of the time limits only the idle watchdog
  // is picked by provider.
  o.SemanticInactivityTimeout = cfg.CodexSemanticInactivityTimeout;
  o.FirstTurnNoProgressTimeout = cfg.CodexFirstTurnNoProgressTimeout;
  o.IdleWatchdogTimeout = providerIdleWatchdog(cfg, in.provider);
  o.HandshakeTimeout = cfg.CodexHandshakeTimeout;
  o.TurnInterruptTimeout = cfg.CodexTurnInterruptTimeout;
  o.ThreadHandshakeTimeout = cfg.CodexThreadHandshakeTimeout;
  o.ResumeSessionID = task.PriorSessionID;
  // Derived from the same string as ResumeSessionID, so the two agree here. Code that later clears
  // the id in these options has to clear this flag too, as runFreshSessionRetry does.
  o.ResumeExpected = !task.PriorSessionID.empty();
  // With the resume already known to be impossible the prompt itself
  // carries the notice; the backend's copy is for a resume that fails late.
  if (!task.PriorSessionResumeUnavailable) o.ResumeContinuityNotice = sessionContinuityNoticeFor(task);
  o.ExtraArgs = providerExtraArgs(cfg, in.provider);
  o.CustomArgs = in.customArgs;
  o.QwenpawWorkspace = in.qwenpawWorkspace;
  o.McpConfig = in.mcpConfig;
  o.ThinkingLevel = in.thinkingLevel;
  o.ServiceTier = in.serviceTier;
  o.OpenclawMode = in.openclawMode;
  o.ClaudeSettingsPath = in.claudeSettingsPath;
  return o;
}

std::string agentRunDurationText(Duration elapsed) {
  using std::chrono::seconds;
  // Go's Duration.Round: halves away from zero.
  const auto half = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(500));
  // duration_cast cuts toward zero, so half a second is first added in the direction of the sign.
  // 64.5s becomes 65s, 65.499s becomes 65.999s and is cut to 65s, and -1.5s becomes -2s, where
  // adding the half would have given -1s.
  auto whole = std::chrono::duration_cast<seconds>(elapsed >= Duration{0} ? elapsed + half : elapsed - half);
  return FormatDuration(whole);
}

}  // namespace kelm::daemon::task
