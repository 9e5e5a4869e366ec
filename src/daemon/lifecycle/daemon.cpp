#include "daemon/lifecycle/daemon.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/thread_start.h"
#include "cli/config.h"
#include "daemon/lifecycle/background_start.h"
#include "daemon/cleanup/gc.h"
#include "daemon/execenv/brief/context_files.h"
#include "daemon/runtime/login_shell.h"
#include "daemon/task/env/execution_environment_command.h"
#include "net/http_server.h"
#include "net/url_redact.h"
#include "platform/path.h"

namespace kelm::daemon {

using namespace std::chrono_literals;

const Error& errFailedToRegisterRuntimes() {
  static const Error e = Error::New("failed to register runtimes");
  return e;
}

std::shared_ptr<std::mutex> registerLockMap::lockFor(const std::string& workspaceID) {
  std::lock_guard l(mu_);
  auto& slot = locks_[workspaceID];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Daemon::Daemon(Config config, Logger log, Clock& clk)
    // 1. The daemon's own copy of the settings.
    : cfg(std::move(config)), logger(std::move(log)), clock(&clk) {
  // 2. Cache roots; a blank workspaces root leaves them relative.
  std::string repoRoot = platform::JoinPath({cfg.WorkspacesRoot, ".repos"});
  std::string skillRoot = platform::JoinPath({cfg.WorkspacesRoot, ".skill-cache", "v1"});
  // 3. The server client.
  client = NewClient(cfg.ServerBaseURL);
  client->SetVersion(cfg.CLIVersion);
  // 4-5. The caches.
  repoCache = newRepoCache(repoRoot, logger, clk);
  skillCache = newSkillBundleCache(skillRoot);
  // 6. The terminal-report store, from a copy of the settings.
  terminalReports = support::newTerminalReportStore(Config(cfg));
  updateReports = support::newUpdateReportStore(cfg);
  // 7. Queues, watcher, locker (the tables start empty as declared).
  terminalReportWakeup = std::make_shared<wakeupQueue>(1);
  runtimeSet = std::make_shared<runtimeSetWatcher>();
  duties = std::make_shared<dutyLoop>(clk);
  agentDiscoveryKick = std::make_shared<wakeupQueue>(1);
  localPathLocks = std::make_shared<support::LocalPathLocker>();
  // 8. Reconcile broadcaster and workspace-change signal.
  reconcile = std::make_shared<reconcileBroadcaster>(reconcileBroadcaster::kDefaultMinInterval, clk);
  wsRPC = std::make_shared<wsRPCClient>(std::chrono::seconds(2), clk);
  workspaceChanges = std::make_shared<workspaceChangeSignal>();
  // 9. The report clock and the pipeline's durations.
  terminalReportNow = [] { return RealClock().Now(); };
  cancelPollInterval = kCancelPollInterval;
  taskSlotWait = kTaskSlotWait;
  taskSupplementPollInterval = kTaskSupplementPollInterval;
  taskSupplementReadyInterval = kTaskSupplementReadyInterval;
  envRootBusyWait = kEnvRootBusyWait;
  gcFirstWait = 30s;
  repoGitGCLimit = cleanup::kRepoGitGCLimit;
  taskPrepareTimeout = kTaskPrepareTimeout;
  prepareLeaseRefresh = kPrepareLeaseRefresh;
  // 10. The two condition variables are bound to their locks where they
  // wait (std::condition_variable takes the lock at each wait).
  // 11. A copy of the configured agent table, published even when empty so
  // readers never see an absent table.
  agentsAvailable.store(std::make_shared<const AgentTable>(cfg.Agents));
  // 12. Operations. The object outlives every caller of these (callers
  // hold the Daemon), so capturing this is safe.
  executionEnvironmentCommand = task::defaultExecutionEnvironmentCommand;
  runner = std::make_shared<task::taskRunnerFunc>(
      [this](const Context& ctx, const Task& t, const std::string& provider, int slot, const Logger& l) {
        return runTask(ctx, t, provider, slot, l);
      });
  runUpdateFn = [this](const Context& ctx, const std::string& tag) { return runUpdate(ctx, tag); };
}

std::shared_ptr<Daemon> New(Config cfg, Logger log, Clock& clock) {
  return std::make_shared<Daemon>(std::move(cfg), std::move(log), clock);
}

std::shared_ptr<const AgentTable> Daemon::agents() const { return agentsAvailable.load(); }

void Daemon::publishAgents(AgentTable table) {
  agentsAvailable.store(std::make_shared<const AgentTable>(std::move(table)));
}

void Daemon::recordWSHeartbeatAck(const std::string& runtimeID) {
  if (runtimeID.empty()) return;
  TimePoint now = clock->Now();
  std::unique_lock l(wsHBMu);
  wsHBLastAck[runtimeID] = now;
}

bool Daemon::wsHeartbeatRecentlyAcked(const std::string& runtimeID) const {
  TimePoint at;
  {
    std::shared_lock l(wsHBMu);
    auto it = wsHBLastAck.find(runtimeID);
    if (it == wsHBLastAck.end()) return false;
    at = it->second;
  }
  Duration window = cfg.HeartbeatInterval > Duration::zero() ? 2 * cfg.HeartbeatInterval : kDefaultWSAckWindow;
  return clock->Now() - at < window;
}

void Daemon::clearWSHeartbeatAcks() {
  std::unique_lock l(wsHBMu);
  wsHBLastAck.clear();
}

void Daemon::forgetWSHeartbeatAck(const std::string& runtimeID) {
  std::unique_lock l(wsHBMu);
  wsHBLastAck.erase(runtimeID);
}

std::string Daemon::RestartBinary() const {
  std::lock_guard lock(restartMu);
  return restartBinary;
}

std::string Daemon::RestartBinaryUnlessStopped() const {
  std::lock_guard lock(restartMu);
  if (stopRequested || stopCtx.Done()) return "";
  return restartBinary;
}

CancelFunc Daemon::requestStop() {
  std::lock_guard lock(restartMu);
  stopRequested = true;
  return cancelFunc;
}

void Daemon::setLifecycleCtx(Context ctx) {
  std::lock_guard lock(mu);
  lifecycleCtx = std::move(ctx);
}

Context Daemon::daemonLifecycleCtx() const {
  std::lock_guard lock(mu);
  if (lifecycleCtx) return *lifecycleCtx;
  return Background();  // never ends
}

size_t Daemon::trackedWorkspaceCount() const {
  std::lock_guard lock(mu);
  return workspaces.size();
}

std::vector<std::string> Daemon::allRuntimeIDs() const {
  std::lock_guard lock(mu);
  std::vector<std::string> ids;
  for (const auto& [id, ws] : workspaces) ids.insert(ids.end(), ws->runtimeIDs.begin(), ws->runtimeIDs.end());
  return ids;
}

Result<std::unique_ptr<net::HttpServer>> Daemon::listenHealth() {
  net::HttpServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = static_cast<int>(cfg.HealthPort);
  // A client that never finishes its header must not hold a connection (and
  // its thread) forever; bodies are small JSON requests.
  opts.read_header_timeout = kControlReadHeaderTimeout;
  // Nor one that sends its body a byte at a time.
  opts.read_request_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ControlReadTimeout);
  opts.max_connections = kControlMaxConnections;
  opts.max_body_bytes = kControlMaxBodyBytes;
  auto server = std::make_unique<net::HttpServer>(opts);
  if (auto st = server->Listen(); !st) {
    return Fail(Wrapf(st.error(), "another daemon is already running on 127.0.0.1:{}", cfg.HealthPort));
  }
  return server;
}

Status Daemon::resolveAuth() {
  auto pc = cli::LoadCLIConfigForProfile(cfg.Profile);
  if (!pc) return Fail(Wrap(pc.error(), "load CLI config"));
  if (!pc->Token.empty()) {
    client->SetToken(pc->Token);
    logger.Info("authenticated");
    logger.Debug("auth token loaded", {{"profile", cfg.Profile}, {"token_len", pc->Token.size()}});
    return {};
  }
  std::string hint = "'" + daemonLoginCommand(cfg.Profile) + "'";
  logger.Warn("not authenticated — run " + hint + " to authenticate, then restart the daemon");
  return Fail(Errorf("not authenticated: run {} first", hint));
}

Status Daemon::preflightAuth(const Context& ctx) {
  tryRenewToken(ctx);
  auto st = syncWorkspacesFromAPI(ctx, false);
  if (!st && Is(st.error(), errFailedToRegisterRuntimes()) && processShellResolveCache().inBackground()) {
    // Nothing on PATH could be registered: a program only the login shell
    // finds still may be, so its answer is awaited here after all.
    if (processShellResolveCache().await(ctx) && !refreshAgentAvailability().empty()) {
      st = syncWorkspacesFromAPI(ctx, false);
    }
  }
  if (!st && Is(st.error(), errFailedToRegisterRuntimes()) && dazInstallInFlight.load()) {
    logger.Warn(
        "starting with no runtimes registered: an automatic DAZ runtime profile install is still running; the "
        "runtime registers when it finishes");
    return {};
  }
  return st;
}

void Daemon::deregisterRuntimes() {
  std::vector<std::string> ids = allRuntimeIDs();
  if (ids.empty()) {
    logger.Debug("deregister: no runtimes to deregister");
    return;
  }
  std::string joined = "[";
  for (size_t i = 0; i < ids.size(); ++i) joined += (i ? " " : "") + ids[i];
  joined += "]";
  logger.Debug("deregistering runtimes on shutdown", {{"count", ids.size()}, {"runtime_ids", joined}});
  // The run context has ended by now; the call gets its own short one.
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  auto st = client->Deregister(ctx, ids);
  cancel();
  if (!st) {
    logger.Warn("failed to deregister runtimes on shutdown", {{"error", st.error()}});
    return;
  }
  logger.Info("deregistered runtimes", {{"count", ids.size()}});
}

Status Daemon::Run(const Context& parent) {
  // 1. The run context.
  auto [ctx, cancel] = WithCancel(parent);
  cancelFunc = cancel;
  stopCtx = parent;
  setLifecycleCtx(ctx);
  rootCtx = ctx;

  // 2. The control listener, before anything is logged or written.
  auto server = listenHealth();
  if (!server) return Fail(server.error());
  // Declared after the server so it is dropped first: the server must not
  // be closed through a registration that outlives it.
  DoneRegistration closeServerOnDone;

  // 3-4.
  {
    std::string names = "[";
    bool first = true;
    std::shared_ptr<const AgentTable> table = agents();
    for (const auto& [name, entry] : *table) {
      names += (first ? "" : " ") + name;
      first = false;
    }
    names += "]";
    LogFields fields = {
        {"version", cfg.CLIVersion}, {"agents", names}, net::URLLogField(cfg.ServerBaseURL, "server")};
    if (!cfg.Profile.empty()) fields.push_back({"profile", cfg.Profile});
    logger.LogFieldsAt(LogLevel::kInfo, "starting daemon", fields);
  }
  logger.Debug("daemon config resolved",
               {{"daemon_id", cfg.DaemonID},
                {"device_name", cfg.DeviceName},
                {"workspaces_root", cfg.WorkspacesRoot},
                {"health_port", cfg.HealthPort},
                {"poll_interval", cfg.PollInterval},
                {"ws_claim_poll_interval", cfg.WSClaimPollInterval},
                {"heartbeat_interval", cfg.HeartbeatInterval},
                {"agent_timeout", cfg.AgentTimeout},
                {"idle_watchdog", cfg.AgentIdleWatchdog},
                {"tool_watchdog", cfg.AgentToolWatchdog},
                {"opencode_idle_watchdog", cfg.OpenCodeIdleWatchdog},
                {"codex_semantic_inactivity", cfg.CodexSemanticInactivityTimeout},
                {"max_concurrent_tasks", cfg.MaxConcurrentTasks},
                {"gc_enabled", cfg.GCEnabled},
                {"auto_update", cfg.AutoUpdateEnabled},
                {"launched_by", cfg.LaunchedBy}});

  // Trees an earlier daemon of this profile left when it was killed are
  // ended before this one can claim a task (their work directories, locks
  // and API quota would otherwise stay taken).
  reapOrphanedTrees();

  // 5.
  ensureWorkspacesRootMarker();

  // 6.
  if (auto st = resolveAuth(); !st) return st;

  // 7.
  auto serving = serveHealth(ctx, **server, clock->Now());
  if (!serving) return Fail(serving.error());
  closeServerOnDone = std::move(*serving);

  // From here on every way out ends the run context, gives the workers and
  // repository syncs (all bound to it) a short while to end, so that no
  // download or git command outlives the daemon, waits for the fail reports
  // of late claim answers, and then, from step 9 on, deregisters.
  struct StopRun {
    Daemon* d;
    CancelFunc cancel;
    std::vector<std::thread> workers;
    bool deregister = false;
    ~StopRun() {
      cancel();
      // Workers that ended are joined (they only drop their hold on the
      // daemon now); one still running keeps its hold and is left behind.
      const bool ended = d->waitForRunWork();
      for (auto& t : workers) ended ? t.join() : t.detach();
      // The task wakeup connection is down by now (unless its worker was
      // left behind): late claim answers that came after the claim loop
      // ended have had their fail reports begun.
      d->waitForLateClaimReports();
      if (deregister) d->deregisterRuntimes();
      // Last: reports still in delivery have had every moment to get out.
      d->keepUndeliveredTerminalReports();
    }
  } stopOnExit{this, cancel, {}};

  // 8.
  if (auto st = preflightAuth(ctx); !st) return st;

  // 9. From here on every way out deregisters.
  stopOnExit.deregister = true;

  // 10. Background workers, in this order, each on a thread of its own that
  // holds the daemon alive and returns once the run context ends. Token
  // renewal is a duty of the loop on the heartbeat worker's thread. A daemon
  // without one of them is not the daemon asked for: a worker that cannot
  // start fails the start (stopOnExit ends the ones already running).
  auto startWorker = [this, &stopOnExit](const char* name, std::function<void()> body) -> Status {
    runWorkers.Add(1);
    auto started = StartThread([self = shared_from_this(), body = std::move(body)] {
      body();
      self->runWorkers.Done();
    });
    if (!started) {
      runWorkers.Done();
      return Fail(Wrapf(started.error(), "start {} worker", name));
    }
    stopOnExit.workers.push_back(std::move(*started));
    return {};
  };
  auto wakeups = std::make_shared<Chan<taskWakeup>>(kWakeupQueueCapacity);
  Status workersStarted = startWorker("workspace sync", [this, ctx] { workspaceSyncLoop(ctx); });
  if (workersStarted) {
    workersStarted = startWorker("terminal report replay", [this, ctx] { terminalReportReplayLoop(ctx); });
  }
  if (workersStarted) workersStarted = startWorker("agent discovery", [this, ctx] { agentDiscoveryLoop(ctx); });
  if (workersStarted) {
    workersStarted = startWorker("task wakeup", [this, ctx, wakeups] { taskWakeupLoop(ctx, wakeups); });
  }
  if (workersStarted) {
    scheduleTokenRenewal(ctx);
    workersStarted = startWorker("heartbeat", [this, ctx] { heartbeatLoop(ctx); });
  }
  if (workersStarted) workersStarted = startWorker("gc", [this, ctx] { gcLoop(ctx); });
  if (workersStarted) workersStarted = startWorker("auto-update", [this, ctx] { autoUpdateLoop(ctx); });
  if (!workersStarted) {
    logger.Error("daemon cannot start its background workers", {{"error", workersStarted.error()}});
    return workersStarted;
  }
  // Final update states that a stop kept from the server last time.
  if (updateReports) {
    auto kept = updateReports->list();
    if (!kept) {
      logger.Warn("list kept CLI update reports", {{"error", kept.error()}});
    } else {
      if (kept->err) logger.Warn("kept CLI update reports not read, left for the next start", {{"error", kept->err}});
      for (const auto& aside : kept->setAside) {
        logger.Warn("kept CLI update report set aside as unreadable",
                    {{"file", aside.fileName}, {"moved_to", aside.movedTo}, {"error", aside.reason}});
      }
      if (!kept->entries.empty()) {
        // Only a replay of earlier reports: without a thread they stay
        // kept for the next start.
        auto st = startWorker("update report replay", [this, ctx, entries = std::move(kept->entries)]() mutable {
          replayKeptUpdateReports(ctx, std::move(entries));
        });
        if (!st) logger.Warn("kept CLI update reports left for the next start", {{"error", st.error()}});
      }
    }
  }

  // 11.
  ready.store(true);
  logger.Debug(
      "background loops launched (workspace-sync, terminal-report-replay, task-wakeup, heartbeat, gc, auto-update, "
      "token-renewal); health now reporting ready");

  // 12-13. Claim and run tasks until the run context ends.
  Status result = pollLoop(ctx, wakeups);
  logger.Debug("daemon main loop returning", {{"error", result ? Error() : result.error()}});
  // 14. stopOnExit waits for the workers and deregisters, then the control
  // listener closes.
  return result;
}

bool Daemon::waitForRunWork() {
  auto [waitCtx, cancelWait] = WithTimeout(Background(), kRunWorkersStopWait);
  const bool workersEnded = runWorkers.Wait(waitCtx).has_value();
  const bool syncsEnded = bgSyncs.Wait(waitCtx).has_value();
  const bool updatesEnded = serverUpdates.Wait(waitCtx).has_value();
  cancelWait();
  if (!workersEnded || !syncsEnded || !updatesEnded) {
    logger.Warn("background work still running at shutdown; not waiting for it",
                {{"workers", runWorkers.Count()}, {"repo_syncs", bgSyncs.Count()}});
  }
  return workersEnded;
}

// The marker extends the command-line guard against using the person's own
// profile to everything below the workspaces root, not only task work
// directories; without it only those stay guarded, so a failure is logged.
void Daemon::ensureWorkspacesRootMarker() {
  if (auto st = execenv::EnsureWorkspacesRootMarker(cfg.WorkspacesRoot); !st) {
    logger.Warn("workspaces root marker not written; CLI fail-closed guard limited to task workdirs",
                {{"error", st.error()}});
  }
}

}  // namespace kelm::daemon
