/*
 * Turns a claimed task into a run that is ready to launch: it picks the launch command, claims
 * directories, starts loopback servers, builds provider settings, reuses or creates the execution
 * environment and reports the start to the server. Each resource taken on the way pushes its undo
 * step onto a stack owned by the run, and unwinding the stack in reverse cleans up after both a
 * failed preparation and a finished run. Undo steps may change the result and the error, so their
 * order also decides what gets reported. The preparation context bounds the work up to the start
 * report, while whatever must outlive it uses the caller's context.
 */
#include "daemon/task/prep/task_preparation.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "agent/backends/hermes/hermes_args.h"
#include "agent/codex/codex_args.h"
#include "agent/process/launch_args.h"
#include "agent/version.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/thread_start.h"
#include "daemon/api/api_errors.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/execenv/prepare/env_root.h"
#include "daemon/execenv/hermes/hermes_memory.h"
#include "daemon/execenv/hermes/hermes_profile.h"
#include "daemon/execenv/hermes/hermes_sessions.h"
#include "daemon/execenv/worktree/local_worktree.h"
#include "daemon/execenv/prepare/prepare_params.h"
#include "daemon/execenv/records/root_identity.h"
#include "daemon/execenv/brief/runtime_brief_inject.h"
#include "daemon/execenv/records/sidecar_manifest.h"
#include "daemon/execenv/prepare/task_temp.h"
#include "daemon/workers/runtime_mcp_config.h"
#include "daemon/support/plugin_hook_mcp.h"
#include "daemon/support/remote_mcp_broker.h"
#include "daemon/support/task_phase_timing.h"
#include "daemon/task/env/custom_env.h"
#include "daemon/task/env/env_acquisition.h"
#include "daemon/task/env/openclaw_runtime_config.h"
#include "daemon/task/prompt/prompt_pieces.h"
#include "daemon/task/prep/task_identity.h"
#include "daemon/task/prep/task_temp_dir.h"
#include "daemon/task/run/terminal_report.h"
#include "platform/path_rules.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon {

namespace task {

// Covers a run dropped without finish: what is still on the stack gets undone, but changes the
// releases make to the result or error are lost with the scratch values. After finish the stack is
// empty and this does nothing.
taskRunReleases::~taskRunReleases() {
  TaskResult scratch;
  Error err;
  unwind(scratch, err);
}

// Push right after the resource is taken: a failure between the two would leave it without an undo
// step. The name is only passed to the observer.
void taskRunReleases::push(std::string name, taskRunRelease release) {
  stack_.emplace_back(std::move(name), std::move(release));
}

// Runs last in, first out, handing the same result and error down the chain, so a later release
// sees what earlier ones changed. With A, B, C pushed, C runs first and A has the last word on the
// error.
void taskRunReleases::unwind(TaskResult& result, Error& err) {
  while (!stack_.empty()) {
    auto [name, release] = std::move(stack_.back());
    // Popped before it is called, so no release runs twice, even if unwind is entered again.
    stack_.pop_back();
    if (release) release(result, err);
    if (observer_) observer_(name, result, err);
  }
}

// Returns the outcome as the releases left it, which can differ from the one passed in: a
// successful run can come back with an error from worktree finalization.
taskRunOutcome preparedTaskRun::finish(taskRunOutcome outcome) {
  releases.unwind(outcome.result, outcome.err);
  return outcome;
}

// Copies by value, so later changes to the task do not reach the returned context. Agent fields
// stay at their defaults when the task has no agent payload.
execenv::TaskContextForEnv taskContextForEnv(const Task& task, const std::string& provider) {
  execenv::TaskContextForEnv out;
  out.IssueID = task.IssueID;
  out.TriggerCommentID = task.TriggerCommentID;
  out.TriggerThreadID = task.TriggerThreadID;
  out.NewCommentCount = task.NewCommentCount;
  out.NewCommentsSince = task.NewCommentsSince;
  out.PriorSessionResumeUnavailable = task.PriorSessionResumeUnavailable;
  out.CommentReplyTargets = commentReplyThreads(task);
  // Derived from the task alone: it says a prior session ID was given, not that resuming it
  // worked.
  out.PriorSessionResumed = !task.PriorSessionID.empty();
  out.AgentID = task.AgentID;
  if (task.Agent) {
    const AgentData& agent = *task.Agent;
    out.AgentName = agent.Name;
    out.AgentInstructions = agent.Instructions;
    for (const SkillData& skill : agent.Skills) {
      execenv::SkillContextForEnv s;
      s.Name = skill.Name;
      s.Description = skill.Description;
      s.Content = skill.Content;
      for (const SkillFileData& f : skill.Files) s.Files.push_back({f.Path, f.Content});
      out.AgentSkills.push_back(std::move(s));
    }
    for (const DisabledRuntimeSkillData& d : agent.DisabledRuntimeSkills) {
      // An entry counts only if both runtime and provider match this run; a skill disabled for the
      // same provider on another runtime stays enabled here.
      if (d.RuntimeID != task.RuntimeID || d.Provider != provider) continue;
      execenv::RuntimeSkillRefForEnv ref;
      ref.Root = d.Root;
      ref.Key = d.Key;
      ref.Name = d.Name;
      ref.Plugin = d.Plugin;
      out.DisabledRuntimeSkills.push_back(std::move(ref));
    }
  }
  for (const RepoData& r : task.Repos) out.Repos.push_back({r.URL, r.Description, r.Ref});
  out.ProjectID = task.ProjectID;
  out.ProjectTitle = task.ProjectTitle;
  out.ProjectDescription = task.ProjectDescription;
  for (const ProjectResourceData& r : task.ProjectResources) {
    execenv::ProjectResourceForEnv res;
    res.ID = r.ID;
    res.ResourceType = r.ResourceType;
    if (!r.ResourceRef.empty()) {
      // The reference came out of a decoded document, so it parses; a
      // broken one travels as absent rather than failing the run.
      auto parsed = nlohmann::ordered_json::parse(r.ResourceRef.text, nullptr, false);
      if (!parsed.is_discarded()) res.ResourceRef = std::move(parsed);
    }
    res.Label = r.Label;
    out.ProjectResources.push_back(std::move(res));
  }
  out.ChatSessionID = task.ChatSessionID;
  out.ChatChannelType = task.ChatChannelType;
  out.ChatChannelDeliversFiles = task.ChatChannelDeliversFiles;
  out.AutopilotRunID = task.AutopilotRunID;
  out.AutopilotID = task.AutopilotID;
  out.AutopilotTitle = task.AutopilotTitle;
  out.AutopilotDescription = task.AutopilotDescription;
  out.AutopilotSource = task.AutopilotSource;
  out.AutopilotTriggerPayload = std::string(TrimSpace(task.AutopilotTriggerPayload.text));
  out.QuickCreatePrompt = task.QuickCreatePrompt;
  out.WorkspaceContext = task.WorkspaceContext;
  out.IssueStatusesOmitted = task.IssueStatusesOmitted;
  for (const ConnectedApp& a : task.ConnectedApps) {
    out.ConnectedApps.push_back({a.Provider, a.ServerName, a.ToolkitSlug, a.ToolkitName});
  }
  out.IsSquadLeader = taskIsSquadLeader(task);
  for (const IssueStatusData& s : task.IssueStatuses) {
    out.IssueStatuses.push_back({s.Key, s.Name, s.Category, s.Description});
  }
  out.RequestingUserName = task.RequestingUserName;
  out.RequestingUserProfileDescription = task.RequestingUserProfileDescription;
  out.InitiatorType = task.InitiatorType;
  out.InitiatorID = task.InitiatorID;
  out.InitiatorName = task.InitiatorName;
  out.InitiatorEmail = task.InitiatorEmail;
  return out;
}

// Replaces whatever error a timed-out preparation ended with by one uniform timeout error. It
// leaves alone a success, a run that was already prepared, a rejected start claim even if the
// limit has also passed, and a cancellation with another cause.
std::optional<Error> preparationTimeoutRewrite(const Error& err, bool prepared, const Error& prepCause,
                                               Duration limit) {
  if (!err || prepared || Is(err, errTaskStartClaimRejected())) return std::nullopt;
  if (!Is(prepCause, errTaskPreparationTimedOut())) return std::nullopt;
  return WrapWithText(errTaskPreparationTimedOut(),
                      fmt::format("{} after {}", errTaskPreparationTimedOut().Message(), FormatDuration(limit)));
}

// Only the first eight characters of the holder are shown: path /src/app and holder 0123456789ab
// give "local_directory /src/app (held by task 01234567)". A shorter ID appears whole, and an
// empty one drops the parenthesis.
std::string snapshotWaitingText(const std::string& absPath, const std::string& holderID) {
  std::string text = "local_directory " + absPath;
  if (!holderID.empty()) text += fmt::format(" (held by task {})", holderID.substr(0, 8));
  return text;
}

}  // namespace task

namespace {

using task::preparedTaskRun;
using task::TaskResult;

// An unset variable and one set to the empty string look the same to callers.
std::string customEnvValue(const AgentData& agent, const std::string& name) {
  auto it = agent.CustomEnv.find(name);
  return it == agent.CustomEnv.end() ? std::string() : it->second;
}

// The worker threads of one snapshot wait: the cancellation watcher and the
// relay that turns its signal into the end of the wait. Both end with the
// wait context; join waits for them.
// The per-provider values a fresh preparation and a reuse both take.
template <class Params>
void setProviderValues(Params& params, const task::taskProviderValues& v, const execenv::TaskContextForEnv& envTask) {
  // A template because the reuse and the fresh parameters are separate types with equal field
  // names; a field added here must exist in both. Call it only after the provider steps have
  // filled v, since the values are copied at this point.
  params.CodexVersion = v.codexVersion;
  params.OpenclawBin = v.openclawBin;
  params.McpConfig = v.mcpConfig;
  params.CursorMcpAuthSource = v.cursorMcpAuthSource;
  params.OpenclawGateway = v.openclawGateway;
  params.HermesSourceHome = v.hermesSourceHome;
  params.HermesSourceMustExist = v.hermesSourceMustExist;
  params.HermesEnv = v.hermesEnv;
  params.HermesMemoryStore = v.hermesMemoryStore;
  params.HermesSessionStore = v.hermesSessionStore;
  params.ReasonixEnv = v.reasonixEnv;
  params.CodexCustomArgs = v.codexCustomArgs;
  params.Task = envTask;
}

// Shared between the wait callback, which fills it, and the release, which joins it. Both members
// stay empty if the lock was free and no wait took place.
struct snapshotWaitWorkers {
  std::unique_ptr<task::taskCancellationWatch> watch;
  std::thread relay;
  void join() {
    // The relay blocks until the signal fires or the wait context ends, so the context must be
    // cancelled before join or this can hang. The relay goes first because it receives on the
    // watch's signal.
    if (relay.joinable()) relay.join();
    if (watch) watch->stop();
  }
};

}  // namespace

// On success the caller owns a run whose releases are still pending and must call finish when the
// agent is done. On failure finish has already run, so the returned outcome is final and holds no
// resources of the run.
std::expected<std::unique_ptr<preparedTaskRun>, task::taskRunOutcome> Daemon::prepareTaskRun(
    const Context& ctx, const Task& claimedTask, const std::string& provider, int slot, const Logger& taskLogger) {
  auto run = std::make_unique<preparedTaskRun>();
  // Releases capture this raw pointer. It stays valid when the unique_ptr moves to the caller
  // because the run itself lives on the heap and owns the stack of releases.
  preparedTaskRun* r = run.get();
  r->taskCtx = ctx;
  r->task = claimedTask;
  r->provider = provider;
  r->slot = slot;
  r->logger = taskLogger;
  Task& t = r->task;
  const Logger& log = r->logger;
  // Every failing step leaves through here, so resources taken so far are undone before the error
  // is returned, and the timeout rewrite gets to see it.
  auto fail = [&](Error err) { return std::unexpected(r->finish({TaskResult{}, std::move(err)})); };
  r->releases.observe(taskReleaseObserver);

  // 1-3. Phase, identity, workspace.
  support::markTaskPhase(ctx, support::taskPhasePrepareStarted);
  if (auto st = task::validateTaskIdentity(t); !st) return fail(st.error());
  if (t.WorkspaceID.empty()) {
    return fail(Errorf("refusing to spawn agent: task has no workspace_id (task_id={})", t.ID));
  }

  // 4. The preparation limit. Its release is pushed first so that it runs
  // last, after every other release, and sees the final error.
  const Duration limit = taskPrepareTimeout > Duration::zero() ? taskPrepareTimeout : kTaskPrepareTimeout;
  auto [prepCtx, prepCancel] = WithTimeoutCause(ctx, limit, task::errTaskPreparationTimedOut(), *clock);
  r->releases.push("preparation context", [prepCtx, prepCancel, r, limit](TaskResult& result, Error& err) {
    // The cause is read after this cancel, so the rewrite depends on an expired limit staying the
    // recorded cause. The result is cleared with the rewrite so that no partial data accompanies a
    // timeout.
    prepCancel();
    if (auto rewritten = task::preparationTimeoutRewrite(err, r->prepared, Cause(prepCtx), limit)) {
      result = TaskResult{};
      err = std::move(*rewritten);
    }
  });

  // 5. Repositories, so the agent's own checkouts find them.
  registerTaskRepos(t.WorkspaceID, t.ID, t.Repos);
  // Captures the IDs by value, as do the other releases that need a plain path or ID; they run
  // long after this function's locals are gone.
  r->releases.push("repositories", [this, ws = t.WorkspaceID, id = t.ID](TaskResult&, Error&) { clearTaskRepoRefs(ws, id); });

  // 6. The launch command.
  {
    std::shared_ptr<const AgentTable> table = agents();
    std::optional<AgentEntry> tableEntry;
    if (auto it = table->find(provider); it != table->end()) tableEntry = it->second;
    // A custom profile wins over the agent table. The table entry then only supplies the remaining
    // fields, so a provider absent from the table can still launch through a profile; without
    // either, the run fails.
    if (auto profile = customProfileLaunchForRuntime(t.RuntimeID)) {
      r->launch.entry = tableEntry.value_or(AgentEntry{});
      // Set after the table entry is copied, so that the profile's command replaces the table's.
      r->launch.entry.Path = profile->path;
      r->launch.prefix = agent::FilterLaunchPrefix(provider, profile->fixedArgs, &logger);
      r->launch.version = profile->version;
      r->launch.runtimeProfile = true;
      logger.Info("task uses custom runtime profile command", {{"task_id", t.ID},
                                                               {"runtime_id", t.RuntimeID},
                                                               {"provider", provider},
                                                               {"command_path", profile->path},
                                                               {"fixed_args", r->launch.prefix.size()}});
    } else if (tableEntry) {
      auto resolved = resolveAgentEntryForLaunch(prepCtx, provider, *tableEntry);
      if (!resolved) return fail(resolved.error());
      r->launch.entry = resolved->entry;
      r->launch.version = resolved->version;
    } else {
      return fail(Errorf("no agent configured for provider {}", Quote(provider)));
    }
  }

  // 7. Keep the claim alive on the server while preparing.
  auto lease = startTaskPrepareLeaseExtender(prepCtx, log, t);
  if (!lease) return fail(lease.error());
  std::function<void()> stopLease = std::move(*lease);
  // The lease normally ends right after StartTask; this release covers the failures before that.
  // Both paths may call stopLease in one run, so it has to tolerate a second call.
  r->releases.push("lease", [stopLease](TaskResult&, Error&) { stopLease(); });

  // 8. Skills.
  if (auto st = ensureTaskSkillBundles(prepCtx, &t); !st) return fail(st.error());
  support::markTaskPhase(ctx, support::taskPhaseSkillsReady);
  // A reference into r->task, used down to the fresh preparation; replacing t.Agent after this
  // line would leave it dangling.
  const AgentData& agentData = *t.Agent;  // validateTaskIdentity made sure it is there

  // 9. The task as the environment sees it.
  r->envTask = task::taskContextForEnv(t, provider);

  // 10. The stable root, and the prior run's root, kept from garbage
  // collection while this run uses them.
  auto stable = execenv::ResolveRootDir(cfg.WorkspacesRoot, t.WorkspaceID, t.WorkspaceSlug, t.ID, t.IssueIdentifier);
  if (!stable) return fail(Wrap(stable.error(), "resolve stable task env root"));
  r->stableRoot = *stable;
  // Marked before the claim below, so the root is already protected when the claim is made.
  markActiveEnvRoot(r->stableRoot);
  r->releases.push("stable root", [this, root = r->stableRoot](TaskResult&, Error&) { unmarkActiveEnvRoot(root); });
  if (!t.PriorWorkDir.empty()) {
    std::string priorParent = platform::HostPathRules().Dir(t.PriorWorkDir);
    // The work directory's parent is its root: /w/ws/t1/workdir gives /w/ws/t1. If that is the
    // stable root, it is marked already, and a second mark would need its own unmark.
    if (priorParent != r->stableRoot) {
      markActiveEnvRoot(priorParent);
      r->releases.push("prior run's root", [this, priorParent](TaskResult&, Error&) { unmarkActiveEnvRoot(priorParent); });
    }
  }

  // 11. Claim the root.
  auto claimed = execenv::ClaimEnvRoot(cfg.WorkspacesRoot, t.WorkspaceID, t.WorkspaceSlug, t.ID, t.IssueIdentifier);
  if (!claimed) return fail(Wrap(claimed.error(), "claim execution environment"));
  // Shared so that the release owns the claim to the end of the run while the reuse step below can
  // still read its root.
  auto claim = std::make_shared<execenv::EnvRootClaim>(std::move(*claimed));
  r->releases.push("claimed root", [claim](TaskResult&, Error&) { claim->Release(); });

  // 12. Versions.
  task::taskProviderValues& v = r->values;
  v.codexVersion = agentVersion("codex");
  // The version of the command actually launched beats the daemon's general codex version, for
  // instance when a custom profile points at another binary.
  if (provider == "codex" && !r->launch.version.empty()) v.codexVersion = r->launch.version;
  if (provider == "openclaw") v.openclawBin = r->launch.entry.Path;

  // 13. A leader task never works in a user's directory; a broken
  // assignment counts as none.
  if (!t.IsLeaderTask) {
    auto found = support::findLocalDirectoryAssignment(t.ProjectResources, cfg.DaemonID);
    // No assignment found and a failed lookup both leave r->assignment empty, which leads to an
    // ordinary environment.
    if (found) r->assignment = std::move(*found);
  }

  // 14. Remote MCP brokers.
  RemoteMCPCredentialResolver resolver = [c = client, token = t.RemoteMCPDaemonToken, id = t.ID](
                                             const Context& cctx, const std::string& connectionID)
      -> Result<net::HeaderFields> {
    auto headers = c->ResolveRemoteMCPCredential(cctx, token, id, connectionID);
    if (!headers) return Fail(headers.error());
    net::HeaderFields out;
    for (const auto& [name, value] : *headers) out.Add(name, value);
    return out;
  };
  // Takes both contexts: prepCtx ends when this function succeeds, while ctx lasts beyond it. The
  // resolver holds copies of the client handle, token and task ID, so it does not depend on this
  // function's locals.
  auto brokers = startTaskRemoteMCPBrokers(prepCtx, ctx, t.ID, provider, resolver, t.RemoteMCPConnections, log);
  if (!brokers) return fail(Wrap(brokers.error(), "prepare Remote MCP broker"));
  if (brokers->set) {
    std::shared_ptr<LoopbackServerSet> set(std::move(brokers->set));
    r->releases.push("remote mcp brokers", [set](TaskResult&, Error&) { set->Close(); });
  }
  for (const std::string& reason : brokers->warnings) log.Warn("Remote MCP degraded", {{"reason", reason}});
  std::string brokerConfig = brokers->json;

  // 15. Plugin-hook server; never fatal.
  PluginHookInvoker invoker = [c = client, token = t.RemoteMCPDaemonToken](
                                  const Context& cctx, const std::string& taskID, const std::string& installationID,
                                  const std::string& hookKey, const RawJSON& input) {
    return c->InvokeAgentPluginHook(cctx, token, taskID, installationID, hookKey, input);
  };
  // Started on ctx, since prepCancel at the end of preparation would otherwise end its context
  // before the agent runs.
  auto hooks = startTaskPluginHookMCP(ctx, t.ID, t.PluginHookTools, invoker, log);
  if (!hooks) {
    log.Warn("plugin hook tools unavailable", {{"error", hooks.error()}});
  } else {
    if (hooks->set) {
      std::shared_ptr<LoopbackServerSet> set(std::move(hooks->set));
      r->releases.push("plugin-hook server", [set](TaskResult&, Error&) { set->Close(); });
    }
    if (!hooks->json.empty()) {
      // If merging fails, brokerConfig keeps its previous value: the agent loses the hook tools
      // but keeps the Remote MCP brokers.
      auto merged = mergeTaskRemoteMCPConfig(brokerConfig, hooks->json);
      if (!merged) {
        log.Warn("could not merge plugin hook MCP config", {{"error", merged.error()}});
      } else {
        brokerConfig = std::move(*merged);
      }
    }
  }

  // 16. The task's MCP configuration.
  std::string mcpConfig = agentData.McpConfig.text;
  // Layers are merged in order: the agent's own configuration with the runtime's, then the broker
  // configuration on top. A failure here falls back to the agent's configuration, while a failure
  // of the broker merge stops the run.
  if (auto merged = mergeRuntimeAndAgentMcpConfig(provider, mcpConfig); !merged) {
    log.Warn("mcp_config: runtime merge failed; using agent configuration only",
             {{"provider", provider}, {"error", merged.error()}});
  } else {
    mcpConfig = std::move(*merged);
  }
  if (!brokerConfig.empty()) {
    auto merged = mergeTaskRemoteMCPConfig(mcpConfig, brokerConfig);
    if (!merged) return fail(Wrap(merged.error(), "merge Remote MCP broker configuration"));
    mcpConfig = std::move(*merged);
  }
  // Has to be set before setProviderValues copies v into the environment parameters; the Codex
  // step below reads the same merged text.
  v.mcpConfig.text = mcpConfig;
  if (provider == "cursor") v.cursorMcpAuthSource = std::string(TrimSpace(customEnvValue(agentData, "CURSOR_MCP_AUTH_SOURCE")));

  // 17. OpenClaw.
  if (provider == "openclaw") {
    task::openclawRuntimeConfig oc = task::decodeOpenclawRuntimeConfig(agentData.RuntimeConfig.text, &logger);
    v.openclawMode = oc.mode;
    // Filled by position, so the order host, port, token, TLS must match the struct. The mode is
    // not among the environment parameters and stays in r->values.
    v.openclawGateway = execenv::OpenclawGatewayPin{oc.gatewayHost, oc.gatewayPort, oc.gatewayToken, oc.gatewayTLS};
  }

  // 18. Codex arguments.
  if (provider == "codex") {
    // Launch prefix first, then the daemon's configured arguments: prefix [a] and configuration
    // [b] give [a, b]. The agent's own arguments are passed separately, so normalization can tell
    // the two sources apart.
    std::vector<std::string> extra = r->launch.prefix;
    extra.insert(extra.end(), cfg.CodexArgs.begin(), cfg.CodexArgs.end());
    v.codexCustomArgs = agent::NormalizeCodexLaunchArgs(extra, agentData.CustomArgs, mcpConfig, &logger);
  }

  // 19. Hermes.
  if (provider == "hermes") {
    // The profile is read from the filtered launch arguments, prefix included, so a profile chosen
    // by a custom runtime command counts as well as one from the agent's arguments.
    agent::HermesProfileSelection selection =
        agent::ParseHermesProfileArgs(agent::HermesLaunchArgv(r->launch.prefix, agentData.CustomArgs, &logger));
    const std::string customHome = customEnvValue(agentData, "HERMES_HOME");
    auto home = execenv::ResolveHermesProfile(customHome, selection.Name, selection.Found);
    if (!home) return fail(Wrap(home.error(), "resolve hermes profile"));
    log.Info("hermes home resolved", {{"source_home", home->SourceHome},
                                      {"from_custom_env", !TrimSpace(customHome).empty()},
                                      {"must_exist", home->MustExist}});
    v.hermesSourceHome = home->SourceHome;
    v.hermesSourceMustExist = home->MustExist;
    // HERMES_HOME is written after sanitizing, so the resolved home replaces any value the agent's
    // environment carried. An absent sanitized table becomes an empty one to hold it.
    v.hermesEnv = task::sanitizeAgentEnv(&agentData.CustomEnv).value_or(task::envTable{});
    (*v.hermesEnv)["HERMES_HOME"] = home->SourceHome;
    v.hermesMemoryStore = execenv::HermesMemoryStorePath(cfg.Profile, t.AgentID, home->SourceHome);
    v.hermesSessionStore = execenv::HermesSessionStorePath(cfg.Profile, t.AgentID, home->SourceHome,
                                                           r->envTask.IssueID, r->envTask.ChatSessionID);
    for (const auto& [name, store] : {std::pair{"hermes memory store", v.hermesMemoryStore},
                                      std::pair{"hermes session store", v.hermesSessionStore}}) {
      // An empty path means there is no such store for this run, so there is nothing to protect.
      if (store.empty()) continue;
      markActiveStore(store);
      r->releases.push(name, [this, store](TaskResult&, Error&) { unmarkActiveStore(store); });
    }
  }

  // 20. Reasonix.
  if (provider == "reasonix") v.reasonixEnv = task::sanitizeAgentEnv(&agentData.CustomEnv);

  // 21. Codex session store.
  if (provider == "codex") {
    // The path is computed from envTask, so this must follow step 9.
    std::string store = execenv::CodexSessionStorePath(cfg.Profile, r->envTask);
    if (!store.empty()) {
      markActiveStore(store);
      r->releases.push("codex session store", [this, store](TaskResult&, Error&) { unmarkActiveStore(store); });
    }
  }

  // 22. Reuse of the prior work directory.
  auto prior = lockReusablePriorEnvRoot(ctx, r->assignment, claim->RootDir(), t);
  if (!prior) return fail(prior.error());
  std::optional<execenv::Environment> env;
  if (prior->reuse) {
    auto priorClaim = std::make_shared<execenv::EnvRootClaim>(std::move(prior->claim));
    // Pushed before the reuse is tried, so the lock is held until the run is unwound, even when
    // the reused directory is rejected below.
    r->releases.push("prior root lock", [priorClaim](TaskResult&, Error&) { priorClaim->Release(); });
    execenv::ReuseParams params;
    params.WorkspacesRoot = cfg.WorkspacesRoot;
    params.WorkDir = prior->priorWorkDir;
    params.Profile = cfg.Profile;
    params.Provider = provider;
    params.ResumeSessionID = t.PriorSessionID;
    setProviderValues(params, v, r->envTask);
    // Three outcomes: an error fails the run, an empty optional falls through to step 23, and a
    // value is the reused environment.
    auto reused = reuseExecutionEnvironment(prepCtx, params);
    if (!reused) {
      return fail(Error::Make<task::environmentSetupError>(Wrap(reused.error(), "reuse execution environment")));
    }
    if (*reused && prior->rootIdentity) {
      // The path could name another directory by now, so the file identity recorded with the claim
      // is compared with what is there. Lstat does not follow a final link, so a symbolic link put
      // in place of the root does not match.
      auto parent = platform::Lstat(platform::HostPathRules().Dir((*reused)->WorkDir));
      if (!parent || !platform::SameFile(*parent, *prior->rootIdentity)) {
        log.Info("reused workdir is not the directory that was claimed; starting a fresh environment");
        reused->reset();
      }
    }
    env = std::move(*reused);
  }
  // Must be taken before step 23, which fills env in every case that does not fail.
  r->reused = env.has_value();

  // 23. Fresh preparation.
  if (!env) {
    execenv::PrepareParams params;
    params.WorkspacesRoot = cfg.WorkspacesRoot;
    params.WorkspaceID = t.WorkspaceID;
    params.WorkspaceSlug = t.WorkspaceSlug;
    params.TaskID = t.ID;
    params.IssueIdentifier = t.IssueIdentifier;
    params.AgentName = agentData.Name;
    // Step 11 already claimed this root, so the preparation must not treat the claim as someone
    // else's.
    params.EnvRootPreclaimed = true;
    params.Profile = cfg.Profile;
    params.Provider = provider;
    setProviderValues(params, v, r->envTask);
    Result<execenv::Environment> prepared;
    // A worktree assignment needs a consistent snapshot of the user's directory and so waits for
    // its lock; any other assignment works in the directory itself, and no assignment leaves the
    // local fields unset.
    if (r->assignment && r->assignment->UsesWorktree()) {
      const support::localDirectoryAssignment& a = *r->assignment;
      params.LocalWorktree = execenv::LocalWorktreeParams{};
      params.LocalWorktree->LocalPath = a.AbsPath;
      // The snapshot of the user's directory must not race another task
      // working in it: wait for the directory's path lock, telling the
      // server whom we wait for and ending the wait if it cancels the task.
      auto [waitCtx, waitCancel] = WithCancel(prepCtx);
      auto workers = std::make_shared<snapshotWaitWorkers>();
      // Pushed before any worker can start. It cancels first and joins second, which is the order
      // the relay needs in order to end.
      r->releases.push("snapshot wait", [waitCancel, workers](TaskResult&, Error&) {
        waitCancel();
        workers->join();
      });
      bool waited = false;
      // A wait the server could not end is not waited: the wait ends with
      // this error instead.
      Error unwatched;
      // Writes locals of this block by reference, so Acquire must not call it after returning. One
      // call per wait is assumed: the counter is taken back once below, and a second call would
      // assign over a running relay thread, which terminates the process.
      auto onWait = [&, waitCtx = waitCtx, waitCancel = waitCancel](const std::string& holderID) {
        resourceWaitTasks.fetch_add(1);
        waited = true;
        const std::string text = task::snapshotWaitingText(a.AbsPath, holderID);
        log.Info("local_directory: worktree snapshot waiting for holder", {{"holder", holderID}});
        // Failing to report the wait is only logged, because the wait can still be cancelled;
        // failing to watch for cancellation ends it.
        if (auto st = client->MarkTaskWaitingLocalDirectory(waitCtx, t.ID, text); !st) {
          log.Warn("local_directory: mark waiting status failed", {{"error", st.error()}});
        }
        const Duration poll = cancelPollInterval > Duration::zero() ? cancelPollInterval : kCancelPollInterval;
        auto watched = watchTaskCancellation(waitCtx, t.ID, poll, log);
        if (!watched) {
          unwatched = watched.error();
          waitCancel();
          return;
        }
        workers->watch = std::move(*watched);
        auto relay = StartThread([signal = workers->watch->signal, waitCtx, waitCancel] {
          // Returns when the signal fires or the wait context ends; the closed check tells them
          // apart, so only a real cancellation signal cancels the wait.
          signal->recv(waitCtx);
          if (signal->closed()) waitCancel();
        });
        if (!relay) {
          unwatched = Wrap(relay.error(), "forward task cancellation");
          waitCancel();
          return;
        }
        workers->relay = std::move(*relay);
      };
      // The lock is keyed by RealPath, while messages show AbsPath. The relay cancels only the
      // wait context, so a signal that arrives once the lock is held does not interrupt the
      // snapshot.
      auto release = localPathLocks->Acquire(waitCtx, a.RealPath, t.ID, onWait);
      if (waited) resourceWaitTasks.fetch_sub(1);
      // Tested first because Acquire then failed only as a result of our own cancel; its error
      // would hide why the wait was given up.
      if (!release && unwatched) {
        return fail(Wrapf(unwatched, "local_directory worktree: wait for a consistent snapshot of {}", a.AbsPath));
      }
      if (!release) {
        return fail(Wrapf(release.error(), "local_directory worktree: wait for a consistent snapshot of {}",
                          a.AbsPath));
      }
      // Runs with the path lock held and gives it back straight after, before the result is
      // checked, so a failed preparation does not block other tasks. The run itself then works in
      // the worktree without the lock.
      prepared = prepareExecutionEnvironment(prepCtx, params);
      (*release)();
    } else {
      if (r->assignment) params.LocalWorkDir = r->assignment->AbsPath;
      prepared = prepareExecutionEnvironment(prepCtx, params);
    }
    if (!prepared) {
      // Wrapped in the same error type as a failed reuse, so callers can recognize both as
      // environment setup failures.
      return fail(
          Error::Make<task::environmentSetupError>(Wrap(prepared.error(), "prepare execution environment")));
    }
    env = std::move(*prepared);
  }
  r->env = std::move(*env);

  // 24-25. Ready; a root other than the stable one is kept from garbage
  // collection too.
  support::markTaskPhase(ctx, support::taskPhaseEnvironmentReady);
  // The stable root was marked in step 10; a second mark here would be redundant. This differs
  // when, for example, a prior run's environment is reused.
  if (!r->env.RootDir.empty() && r->env.RootDir != r->stableRoot) {
    markActiveEnvRoot(r->env.RootDir);
    r->releases.push("environment root", [this, root = r->env.RootDir](TaskResult&, Error&) { unmarkActiveEnvRoot(root); });
  }

  // 26. What the run leaves in a user's directory. The finalization runs
  // after the runtime files are gone, so it is pushed first.
  if (r->env.LocalWorktree) {
    r->releases.push("worktree finalization", [r](TaskResult& result, Error& err) {
      // Only empty fields are filled, so directories the run has already reported are kept.
      if (result.WorkDir.empty()) result.WorkDir = r->env.WorkDir;
      if (result.EnvRoot.empty()) result.EnvRoot = r->env.RootDir;
      auto [outcome, ferr] = r->env.LocalWorktree->Finalize(&r->logger);
      if (!outcome.Branch.empty()) result.BranchName = outcome.Branch;
      if (ferr) {
        r->logger.Error("local_directory: worktree finalize incomplete; keeping the task worktree authoritative",
                        {{"error", ferr}, {"preserved_path", outcome.PreservedPath}});
        Error kept = Error::Make<task::worktreePreservedError>(Wrap(ferr, "local_directory worktree"));
        // An earlier run error is joined with the finalization error, not replaced, so both can be
        // found with Is. DurableWorkDir is set only when finalization succeeded.
        err = err ? Join({err, kept}) : kept;
      } else if (r->assignment) {
        result.DurableWorkDir = r->assignment->AbsPath;
      }
    });
  }
  if (r->env.LocalDirectory || r->env.LocalWorktree) {
    r->releases.push("runtime files", [this, r](TaskResult&, Error&) {
      Error configErr;
      Error sidecarErr;
      // The two cleanups are independent: sidecars are removed even if the runtime configuration
      // could not be. When both fail, the configuration error becomes the abort reason.
      if (auto st = execenv::CleanupRuntimeConfig(r->env.WorkDir, r->provider); !st) {
        configErr = st.error();
        logger.Warn("execenv: cleanup runtime config failed", {{"error", configErr}});
      }
      if (auto st = execenv::CleanupSidecars(r->env.RootDir); !st) {
        sidecarErr = st.error();
        logger.Warn("execenv: cleanup sidecars failed", {{"error", sidecarErr}});
      }
      Error first = configErr ? configErr : sidecarErr;
      // A reason already recorded on an aborted worktree is left in place. For a plain local
      // directory there is nothing to abort, so the failure is only logged.
      if (first && r->env.LocalWorktree && !r->env.LocalWorktree->aborted) {
        // Committing now would deliver the runtime's own files with the
        // agent's work; keep the worktree instead.
        r->env.LocalWorktree->AbortWithReason(
            Wrap(first, "could not remove the runtime's own files from the worktree before committing"));
      }
    });
  }

  // 27. The task's private temporary directory.
  auto temp = task::ensureTaskTempDir(r->env.RootDir, t.WorkspaceID, t.ID);
  if (!temp) return fail(Wrap(temp.error(), "prepare task temp dir"));
  r->tempDir = temp->path;
  auto tempLock = std::make_shared<execenv::LockFile>(std::move(temp->lockFile));
  // Pushed late and therefore run early, before the runtime files are removed and the worktree is
  // finalized. The lock is let go before the directory is removed, and a failed removal does not
  // change the run's result.
  r->releases.push("temp dir", [tempLock, path = r->tempDir, log](TaskResult&, Error&) {
    execenv::releaseLockFile(*tempLock);
    if (auto st = execenv::RemoveTaskTempDir(path); !st) {
      log.Warn("task temp dir cleanup failed", {{"path", path}, {"error", st.error()}});
    }
  });

  // 28-29. Tell the server the task starts.
  std::vector<std::string> capabilities;
  // Offered only if this launch version supports it and the task belongs to an issue; the server's
  // answer below decides whether it is used.
  if (agent::SupportsTaskSupplement(provider, r->launch.version) && !t.IssueID.empty()) {
    capabilities.push_back("task-supplement-v1");
  }
  auto started = client->StartTask(prepCtx, capabilities, t);
  if (!started) {
    // Ends the lease now, because otherwise it would be extended while the temp directory,
    // worktree and other later releases are unwound.
    stopLease();
    return fail(Wrap(started.error(), "start task failed"));
  }

  // 30. Started.
  if (*started) {
    r->supplementAccepted = true;
    support::taskSupplementSubscription sub = taskSupplementSignals.subscribe(t.ID);
    r->supplementSignal = sub.signal;
    // As one of the last pushes it is undone among the first, so guidance stops before the
    // environment is taken down.
    r->releases.push("guidance subscription", [unsubscribe = sub.unsubscribe](TaskResult&, Error&) { unsubscribe(); });
  }
  stopLease();
  // From here on an error belongs to the run: the timeout rewrite leaves it alone, even if the
  // limit expired just before this line.
  r->prepared = true;
  // Frees the limit's timer and also ends the snapshot wait context derived from it, which lets a
  // relay that is still waiting finish.
  prepCancel();
  // Uses ctx because prepCtx has just been cancelled.
  client->ReportProgress(ctx, t.ID, fmt::format("Launching {}", provider), 1, 2);
  return run;
}

}  // namespace kelm::daemon
