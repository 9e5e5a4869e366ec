// The task runner: Daemon::runTask prepares a claimed task
// (task_preparation.cpp), launches its agent and turns the agent's result
// into the task's result; the releases of every stretch run on the way out.
#include <atomic>
#include <memory>

#include "agent/backends/hermes/hermes_args.h"
#include "agent/process/command.h"
#include "agent/registry.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/execenv/brief/runtime_brief_inject.h"
#include "daemon/support/task_phase_timing.h"
#include "daemon/task/env/agent_env.h"
#include "daemon/task/run/backend_run.h"
#include "daemon/task/env/codex_shell_env.h"
#include "daemon/task/run/exec_options.h"
#include "daemon/task/run/fresh_session_retry.h"
#include "daemon/task/env/model_selection.h"
#include "daemon/task/prompt/prompt.h"
#include "daemon/task/env/provider_state_dirs.h"
#include "daemon/task/run/resume_gates.h"
#include "daemon/task/prep/task_identity.h"
#include "daemon/task/run/task_launch.h"
#include "daemon/task/run/task_outcome.h"
#include "daemon/task/prep/task_preparation.h"
#include "platform/process.h"

namespace kelm::daemon {

// The prepared run lives in this function's local, so it outlasts both the launch and finish. A
// failed preparation returns its own outcome, and neither of them is called.
task::taskRunOutcome Daemon::runTask(const Context& ctx, const Task& t, const std::string& provider, int slot,
                                     const Logger& log) {
  auto prepared = prepareTaskRun(ctx, t, provider, slot, log);
  if (!prepared) return std::move(prepared.error());
  task::preparedTaskRun& run = **prepared;
  // launchTaskRun returns before finish starts, so the releases it pushed are already registered,
  // on its early error returns too.
  return run.finish(launchTaskRun(run));
}

// Works through the numbered steps on the prepared run and returns a result or an error, without
// undoing anything itself. Whatever must be undone or added to the result later is pushed onto
// r.releases as soon as it applies, so an early return leaves just the entries that are needed.
// Once this function has returned, its locals are gone, so the pushed lambdas hold their own
// copies or shared ownership.
task::taskRunOutcome Daemon::launchTaskRun(task::preparedTaskRun& r) {
  Task& t = r.task;
  const execenv::Environment& env = r.env;
  const std::string& provider = r.provider;
  const Logger& log = r.logger;
  const Context& ctx = r.taskCtx;

  // 1. Whether the prior session can be resumed from here; the gates may
  // drop it, and everything below sees the task as they left it.
  const bool resumeReachable = task::gateResumeToReachableSession(
      t, r.envTask, provider, env.WorkDir, task::resumeSessionHomeReachable(provider, env, r.reused),
      task::resumeChecksPiCwd(provider, r.launch.runtimeProfile), log);
  // Runs just when the first gate found the session reachable. It can still affect the prior
  // session, so resumeReachable tells the first gate's answer alone; later steps look at
  // t.PriorSessionID instead.
  if (resumeReachable) task::gateCodexResumeToRolloutPresence(t, r.envTask, provider, env.CodexHome, log);

  // 2. The brief; runtimes that take it inline still get its content when
  // the instruction file could not be written.
  execenv::RuntimeConfigInjection brief = execenv::InjectRuntimeConfig(env.WorkDir, provider, r.envTask);
  if (!brief.Err) logger.Warn("execenv: inject runtime config failed (non-fatal)", {{"error", brief.Err.error()}});

  // 3-4.
  const std::vector<task::PromptOption> promptOptions = task::taskPromptOptions(t, r.assignment, env);
  std::string prompt = task::BuildPrompt(t, provider, promptOptions);

  // 5.
  auto token = task::taskScopedAuthToken(t);
  // Comes before the environment is composed and the backend created, so without a valid token no
  // agent is started. The same token later keys the checkout registration.
  if (!token) {
    log.Error("task auth token invalid; refusing to start agent", {{"error", token.error()}});
    return {{}, token.error()};
  }

  // 6.
  const std::string agentName = t.Agent ? t.Agent->Name : std::string();
  // Points into the task's agent instead of copying, which holds because t refers to r.task and
  // that outlives this call. It is null for a task without an agent.
  const task::envTable* customEnv = t.Agent ? &t.Agent->CustomEnv : nullptr;
  // Called whatever the provider, and an error ends the run. The directory is then handed on for
  // just two providers, each through its own field.
  auto stateDir = task::prepareProviderStateDir(provider, cfg.Profile, t.RuntimeID, t.AgentID);
  if (!stateDir) return {{}, stateDir.error()};
  task::agentEnvInputs envIn;
  envIn.task = &t;
  envIn.provider = provider;
  envIn.slot = r.slot;
  envIn.token = *token;
  envIn.tempDir = r.tempDir;
  envIn.serverURL = cfg.ServerBaseURL;
  envIn.workspacesRoot = cfg.WorkspacesRoot;
  envIn.daemonPort = cfg.HealthPort;
  envIn.env = &env;
  if (provider == "reasonix") envIn.reasonixStateHome = *stateDir;
  if (provider == "daz") envIn.dazSessionRoot = *stateDir;
  envIn.process = task::currentAgentEnvProcess();
  // Must come before the Codex shell setup below, which takes the composed table as an argument,
  // and before the backend, whose configuration gets the same table.
  task::envTable agentEnv = task::composeTaskAgentEnv(envIn, &log);
  if (auto st = task::configureCodexTaskShellEnvironment(provider, env.CodexHome, platform::Environ(), agentEnv,
                                                         customEnv, &log);
      !st) {
    return {{}, st.error()};
  }

  // 7. A Hermes run on its own home must not be pointed at another profile.
  std::vector<std::string> launchPrefix = r.launch.prefix;
  std::vector<std::string> customArgs = t.Agent ? t.Agent->CustomArgs : std::vector<std::string>{};
  if (provider == "hermes" && !env.HermesHome.empty()) {
    std::tie(launchPrefix, customArgs) = agent::StripHermesProfileSelectors(launchPrefix, customArgs, &logger);
  }

  // 8.
  auto backend = (resolveBackend ? resolveBackend : agent::ResolveBackend)(provider, task::taskBackendConfig(t, {.executablePath = r.launch.entry.Path,
                                                                             .launchVersion = r.launch.version,
                                                                             .env = agentEnv,
                                                                             .logger = logger,
                                                                             .daemonVersion = cfg.CLIVersion,
                                                                             .codexVersion = r.values.codexVersion,
                                                                             .runtimeProfile = r.launch.runtimeProfile,
                                                                             .launchPrefix = launchPrefix}));
  // From here on **backend is dereferenced, by the first run and by the fresh-session retry alike,
  // so a failure has to end the launch here.
  if (!backend) return {{}, Wrap(backend.error(), "create agent backend")};

  // 9.
  const std::string requestedModel = task::requestedTaskModel(t, r.launch.entry);
  log.Info("starting agent", {{"provider", provider},
                              {"workdir", env.WorkDir},
                              {"model", requestedModel},
                              {"resume_reachable", resumeReachable}});
  // Tests the task's current prior session, not resumeReachable, so nothing is logged when the
  // gates have cleared it.
  if (!t.PriorSessionID.empty()) log.Info("resuming session", {{"session_id", t.PriorSessionID}});
  // Taken before model selection, so the duration logged with "agent finished" covers that step,
  // the first run and a retry if there was one.
  const TimePoint started = clock->Now();

  // 10-14.
  task::taskModelSelection sel = task::resolveTaskModelSelection(
      ctx, provider, log, agent::Command{.Path = r.launch.entry.Path, .Prefix = launchPrefix, .logger = {}},
      requestedModel, t.Agent ? t.Agent->ThinkingLevel : std::string(),
      t.Agent ? t.Agent->ServiceTier : std::string());
  // Uses the model, thinking level and service tier as resolved, which can differ from what was
  // requested. The "starting agent" line above logs the requested model; "invoking backend" logs
  // the one in these options.
  agent::ExecOptions opts = task::buildTaskExecOptions(cfg, t,
                                                       {.provider = provider,
                                                        .supplementAccepted = r.supplementAccepted,
                                                        .workDir = env.WorkDir,
                                                        .model = sel.Model,
                                                        .briefContent = brief.Content,
                                                        .customArgs = customArgs,
                                                        .qwenpawWorkspace = env.QwenpawWorkspace,
                                                        .mcpConfig = r.values.mcpConfig.text,
                                                        .thinkingLevel = sel.ThinkingLevel,
                                                        .serviceTier = sel.ServiceTier,
                                                        .openclawMode = r.values.openclawMode,
                                                        .claudeSettingsPath = env.ClaudeSettingsPath});

  // 15. Older servers still send quick-actions refresh tasks; completing
  // them empty tells such a server the work is done without running an
  // agent for a feature this daemon no longer serves.
  if (!t.RegenerateQuickActionsFor.empty()) {
    log.Warn(
        "refusing quick-actions refresh task from an older server; complete the daemon upgrade by updating the "
        "server",
        {{"target_task", t.RegenerateQuickActionsFor}});
    // Returns with an empty error, so it counts as a result and not as a failed launch. The
    // checkout isn't registered yet at this point, so there is no registration to clear.
    return {task::quickActionsRefusalResult(env), {}};
  }

  // 16.
  registerActiveRepoCheckoutTask(*token, t.WorkspaceID, t.ID, t.AgentID, agentName, env.WorkDir);
  // Copies the token, because the local one is gone when the release runs after this function has
  // returned.
  r.releases.push("checkout registration", [this, tok = *token](task::TaskResult&, Error&) { clearActiveRepoCheckoutTask(tok); });

  // 17.
  log.Debug("invoking backend", {{"provider", provider},
                                 {"model", opts.Model},
                                 {"prompt_bytes", prompt.size()},
                                 {"custom_args", opts.CustomArgs.size()},
                                 {"extra_args", opts.ExtraArgs.size()},
                                 {"mcp_config", !opts.McpConfig.empty()},
                                 {"inline_system_prompt", !opts.SystemPrompt.empty()},
                                 {"resume_session", !opts.ResumeSessionID.empty()},
                                 {"timeout", opts.Timeout},
                                 {"idle_watchdog", opts.IdleWatchdogTimeout}});

  // 18.
  auto seq = std::make_shared<std::atomic<int32_t>>(0);
  task::backendRunOutcome ran = executeAndDrain(ctx, **backend, prompt, log, seq, opts, t.ID, env.CodexHome);
  // Returns before the retired session release is pushed, so on this path the release never writes
  // RetiredSessionID.
  if (ran.err) return {{}, ran.err};

  // 19. The session a failed resume retired must never be offered again.
  auto retired = std::make_shared<std::string>();
  r.releases.push("retired session", [retired](task::TaskResult& result, Error&) { result.RetiredSessionID = *retired; });

  // 20. At most one retry from a fresh session, when the resume itself is
  // what failed.
  if (task::shouldRetryWithFreshSession(t.PriorSessionID, ran.toolCalls, provider, ran.result)) {
    task::freshRetryOutcome retry =
        task::runFreshSessionRetry(*this, ctx, **backend, opts, seq, promptOptions, t, r.envTask, provider,
                                   env.WorkDir, env.CodexHome, ran.result, ran.toolCalls, log);
    *retired = retry.retiredSessionID;
    // From here the retry's result and tool count take the place of the first run's, so the logs
    // and the outcome below describe the retry.
    ran.result = std::move(retry.result);
    ran.toolCalls = retry.toolCalls;
  }

  // 21.
  support::markTaskPhase(ctx, support::taskPhaseTurnCompleted);
  log.Info("agent finished", {{"status", ran.result.Status},
                              {"duration", task::agentRunDurationText(clock->Now() - started)},
                              {"tools", ran.toolCalls}});
  log.Debug("agent result detail", {{"status", ran.result.Status},
                                    {"output_bytes", ran.result.Output.size()},
                                    {"session_id", ran.result.SessionID},
                                    {"models_with_usage", ran.result.Usage.size()},
                                    {"agent_error", ran.result.Error}});

  // The outcome.
  task::taskOutcomeInputs in;
  in.provider = provider;
  in.agentTimeout = cfg.AgentTimeout;
  in.agentIdleWatchdog = cfg.AgentIdleWatchdog;
  in.workDir = env.WorkDir;
  in.envRoot = env.RootDir;
  in.codexHome = env.CodexHome;
  in.hasHermesHome = !env.HermesHome.empty();
  // Read after the retry, so it is the prior session as the gates and the retry left it. If the
  // retry has already retired one, *retired is non-empty and classifyTaskOutcome keeps that value.
  in.priorSessionID = t.PriorSessionID;
  // Passes the daemon's own clock along with the budget. Capturing this is enough, since the hook
  // is called just while classifyTaskOutcome runs below.
  in.rolloutCheck = [this](const Context& c, const std::string& home, std::string_view id, Duration budget) {
    return task::codexSessionResumable(c, home, id, budget, *clock);
  };
  // Receives *retired by reference and may fill it. The release pushed earlier carries the value
  // into the result, which is why the verdict itself doesn't hold it.
  task::taskOutcomeVerdict verdict = task::classifyTaskOutcome(ctx, ran.result, in, *retired, log);
  // Captures the flag by value, because verdict is a local and its result is moved out in the
  // return below.
  r.releases.push("rollout flag", [missing = verdict.rolloutMissing](task::TaskResult& result, Error&) {
    result.SessionRolloutMissing = missing;
  });
  return {std::move(verdict.result), {}};
}

}  // namespace kelm::daemon
