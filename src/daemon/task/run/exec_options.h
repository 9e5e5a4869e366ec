#pragma once
// The options of a task's agent run (agent::ExecOptions) and the small
// per-provider rules behind them, as the task runner fills them just before
// it starts the agent. Pure functions of their arguments; safe for
// concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include "agent/backend.h"
#include "base/clock.h"

namespace kelm::daemon {
struct Config;
struct Task;
}  // namespace kelm::daemon

namespace kelm::daemon::task {

// The daemon's extra arguments for the provider: cfg's ClaudeArgs,
// CodexArgs, CodebuddyArgs, QwenArgs or QwenpawArgs for "claude", "codex",
// "codebuddy", "qwen" and "qwenpaw" (a copy); empty for any other provider.
std::vector<std::string> providerExtraArgs(const Config& cfg, std::string_view provider);

// The idle watchdog of the backend itself: cfg.OpenCodeIdleWatchdog for
// "opencode" and "codearts" (programs known to hang silently after their
// last message), 0 (none) for every other provider.
Duration providerIdleWatchdog(const Config& cfg, std::string_view provider);

// What buildTaskExecOptions takes besides cfg and the task.
struct taskExecInputs {
  std::string provider;
  bool supplementAccepted = false;  // the server took "task-supplement-v1" at the start call
  std::string workDir;              // the environment's work directory
  std::string model;                // the model the run uses
  std::string briefContent;         // the runtime brief's content, even when writing it failed
  std::vector<std::string> customArgs;  // the agent's (Hermes: after its profile selectors were taken out)
  std::string qwenpawWorkspace;     // the environment's
  std::string mcpConfig;            // the task's MCP configuration (raw JSON, empty for none)
  std::string thinkingLevel;
  std::string serviceTier;
  std::string openclawMode;         // empty for other providers
  std::string claudeSettingsPath;   // the environment's
};

// The run's options for task (as the resume gates left it):
//  - SystemPrompt: in.briefContent for the providers that take the brief
//    as their system prompt ("kimi", "qwenpaw", "traecli", "openclaw":
//    providerTakesBriefAsSystemPrompt), else empty;
//  - ThreadName: support::deriveTaskThreadName(task); MaxTurns 0;
//  - Timeout, SemanticInactivityTimeout, FirstTurnNoProgressTimeout,
//    HandshakeTimeout, TurnInterruptTimeout, ThreadHandshakeTimeout from
//    cfg (AgentTimeout and the Codex limits); IdleWatchdogTimeout from
//    providerIdleWatchdog;
//  - ResumeSessionID: task.PriorSessionID, ResumeExpected exactly when it
//    is not empty;
//  - ResumeContinuityNotice: empty when task.PriorSessionResumeUnavailable
//    (the prompt carries the notice then), else the session continuity
//    notice for the task;
//  - ExtraArgs: providerExtraArgs; the rest from in.
agent::ExecOptions buildTaskExecOptions(const Config& cfg, const Task& task, const taskExecInputs& in);

// The run time of an agent as the "agent finished" line shows it: rounded
// to whole seconds (halves away from zero) in the compact duration form,
// "1m5s", "0s", "2h0m0s".
std::string agentRunDurationText(Duration elapsed);

}  // namespace kelm::daemon::task
