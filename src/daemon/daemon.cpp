/*
 * Runs one profile's daemon from start to shutdown. Run takes the loopback port first, then loads
 * the token, passes the preflight, calls the background workers and stays in pollLoop until its
 * context ends; a failure in an early step returns before the later ones begin. Once the preflight
 * has succeeded, a scope guard deregisters the runtimes whichever way Run is left. mu guards the
 * lifecycle context and the workspace table, while the restart path has its own lock, restartMu.
 */
#include "daemon/daemon.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "cli/config.h"
#include "net/http_server.h"

namespace kelm::daemon {

using namespace std::chrono_literals;

// Built on first use and then shared, so preflightAuth can recognise this very error with Is, even
// under wrapping. The local static also avoids depending on the initialisation order of other
// source files.
const Error& errFailedToRegisterRuntimes() {
  static const Error e = Error::New("failed to register runtimes");
  return e;
}

// Members are initialised in the order of their declaration, and client reads cfg.ServerBaseURL,
// so cfg must stay declared ahead of client. The parameter config has been moved from by then and
// cannot be used instead.
Daemon::Daemon(Config config, Logger log)
    : cfg(std::move(config)),
      client(NewClient(cfg.ServerBaseURL)),
      logger(std::move(log)) {
  client->SetVersion(cfg.CLIVersion);
}

std::unique_ptr<Daemon> New(Config cfg, Logger log) { return std::make_unique<Daemon>(std::move(cfg), std::move(log)); }

// Returns a copy taken under the lock, because a reference could be read while setRestartBinary
// replaces the string.
std::string Daemon::RestartBinary() const {
  std::lock_guard lock(restartMu);
  return restartBinary;
}

void Daemon::setRestartBinary(std::string path) {
  std::lock_guard lock(restartMu);
  restartBinary = std::move(path);
}

void Daemon::setLifecycleCtx(Context ctx) {
  std::lock_guard lock(mu);
  lifecycleCtx = std::move(ctx);
}

Context Daemon::daemonLifecycleCtx() const {
  std::lock_guard lock(mu);
  return lifecycleCtx;  // a default Context is the background context
}

size_t Daemon::trackedWorkspaceCount() const {
  std::lock_guard lock(mu);
  return workspaces.size();
}

// Flattens the runtime IDs of the workspaces into a copy. The lock is released on return, so
// deregisterRuntimes can make its network call without holding mu.
std::vector<std::string> Daemon::allRuntimeIDs() const {
  std::lock_guard lock(mu);
  std::vector<std::string> ids;
  for (const auto& [id, ws] : workspaces) ids.insert(ids.end(), ws.runtimeIDs.begin(), ws.runtimeIDs.end());
  return ids;
}

// Holding this port is what keeps a second daemon from starting on it. The caller owns the
// returned server and has to keep it alive for as long as the port is to stay taken.
Result<std::unique_ptr<net::HttpServer>> Daemon::listenHealth() {
  net::HttpServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = static_cast<int>(cfg.HealthPort);
  auto server = std::make_unique<net::HttpServer>(opts);
  if (auto st = server->Listen(); !st) {
    return Fail(Wrapf(st.error(), "another daemon is already running on 127.0.0.1:{}", cfg.HealthPort));
  }
  return server;
}

// Reads the token from the profile's config and hands it to the client. An empty token counts as
// not logged in and fails the start; since Run calls this once, a later login takes effect only
// after a restart.
Status Daemon::resolveAuth() {
  auto pc = cli::LoadCLIConfigForProfile(cfg.Profile);
  if (!pc) return Fail(Wrap(pc.error(), "load CLI config"));
  if (!pc->Token.empty()) {
    client->SetToken(pc->Token);
    logger.Info("authenticated");
    // Logs the length only, so the token itself stays out of the log.
    logger.Debug("auth token loaded", {{"profile", cfg.Profile}, {"token_len", pc->Token.size()}});
    return {};
  }
  // Used in both the log line and the returned error; for profile dev it reads 'kelm login
  // --profile dev'.
  std::string hint = cfg.Profile.empty() ? "'kelm login'" : fmt::format("'kelm login --profile {}'", cfg.Profile);
  logger.Warn("not authenticated — run " + hint + " to authenticate, then restart the daemon");
  return Fail(Errorf("not authenticated: run {} first", hint));
}

// Renewal is tried before the workspace sync and reports nothing back; the sync alone decides
// whether the start goes on.
Status Daemon::preflightAuth(const Context& ctx) {
  tryRenewToken(ctx);
  auto st = syncWorkspacesFromAPI(ctx, false);
  // All three conditions are needed: the start goes on without runtimes only if registration was
  // what failed and an install is still under way. Any other error, or the same one with no
  // install running, ends the start.
  if (!st && Is(st.error(), errFailedToRegisterRuntimes()) && dazInstallInFlight.load()) {
    logger.Warn(
        "starting with no runtimes registered: an automatic DAZ runtime profile install is still running; the "
        "runtime registers when it finishes");
    return {};
  }
  return st;
}

// Works on a best-effort basis: it runs from a destructor on the way out of Run, so a failure is
// logged and not returned. With no runtimes the server is not contacted.
void Daemon::deregisterRuntimes() {
  std::vector<std::string> ids = allRuntimeIDs();
  if (ids.empty()) {
    logger.Debug("deregister: no runtimes to deregister");
    return;
  }
  std::string joined = "[";
  // Puts a space before each ID but the first, so a and b give [a b].
  for (size_t i = 0; i < ids.size(); ++i) joined += (i ? " " : "") + ids[i];
  joined += "]";
  logger.Debug("deregistering runtimes on shutdown", {{"count", ids.size()}, {"runtime_ids", joined}});
  // The run context has ended by now; the call gets its own short one.
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  auto st = client->Deregister(ctx, ids);
  // Called before the status is examined, so the timeout context is released on success and on
  // failure alike.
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
  // Cancelling ends ctx, and with it the wait in pollLoop, but leaves parent untouched.
  cancelFunc = cancel;
  setLifecycleCtx(ctx);
  rootCtx = ctx;

  // 2. The control listener, before anything is logged or written.
  auto server = listenHealth();
  if (!server) return Fail(server.error());

  // 3-4.
  {
    std::string names = "[";
    bool first = true;
    for (const auto& [name, entry] : cfg.Agents) {
      names += (first ? "" : " ") + name;
      first = false;
    }
    names += "]";
    LogFields fields = {{"version", cfg.CLIVersion}, {"agents", names}, {"server", cfg.ServerBaseURL}};
    // The field is left out for the default profile, whose name is empty.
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

  // 5.
  ensureWorkspacesRootMarker();

  // 6.
  if (auto st = resolveAuth(); !st) return st;

  // 7.
  serveHealth(ctx, **server, std::chrono::system_clock::now());

  // 8.
  if (auto st = preflightAuth(ctx); !st) return st;

  // 9. From here on every way out deregisters.
  struct Deregister {
    // Points to the Daemon running this Run, which outlives the guard because the guard is a local
    // of its own method.
    Daemon* d;
    // Locals are destroyed in reverse order, so this runs before server is destroyed: the runtimes
    // are deregistered while the port is still held, and no successor can take it in between. A
    // failed preflight returns before the guard exists and deregisters nothing.
    ~Deregister() { d->deregisterRuntimes(); }
  } deregisterOnExit{this};

  // 10. Background workers, in this order.
  workspaceSyncLoop(ctx);
  terminalReportReplayLoop(ctx);
  agentDiscoveryLoop(ctx);
  // The queue is shared by taskWakeupLoop and pollLoop; shared ownership keeps it alive for as
  // long as either still holds it.
  auto wakeups = std::make_shared<Chan<taskWakeup>>(kWakeupQueueCapacity);
  taskWakeupLoop(ctx, wakeups);
  heartbeatLoop(ctx);
  gcLoop(ctx);
  autoUpdateLoop(ctx);
  tokenRenewalLoop(ctx);

  // 11.
  ready.store(true);
  logger.Debug(
      "background loops launched (workspace-sync, terminal-report-replay, task-wakeup, heartbeat, gc, auto-update, "
      "token-renewal); health now reporting ready");

  // 12-13.
  Status result = pollLoop(ctx, wakeups);
  // error() is read only when result holds a failure; a success is logged as an empty Error.
  logger.Debug("daemon main loop returning", {{"error", result ? Error() : result.error()}});
  // 14. deregisterOnExit runs, then the control listener closes.
  return result;
}

// ---- stand-ins for later subsystems ----

// The workspaces-root marker arrives with the execution environment's task
// context files.
void Daemon::ensureWorkspacesRootMarker() {}

// The control server's routes arrive with the control-server issue; until
// then the listener only holds the port, so a second daemon of the profile
// is refused, and closes when Run returns.
void Daemon::serveHealth(const Context&, net::HttpServer&, std::chrono::system_clock::time_point) {}

void Daemon::tryRenewToken(const Context&) {}
Status Daemon::syncWorkspacesFromAPI(const Context&, bool) { return {}; }
void Daemon::workspaceSyncLoop(const Context&) {}
void Daemon::terminalReportReplayLoop(const Context&) {}
void Daemon::agentDiscoveryLoop(const Context&) {}
void Daemon::taskWakeupLoop(const Context&, std::shared_ptr<Chan<taskWakeup>>) {}
void Daemon::heartbeatLoop(const Context&) {}
void Daemon::gcLoop(const Context&) {}
void Daemon::autoUpdateLoop(const Context&) {}
void Daemon::tokenRenewalLoop(const Context&) {}

// Blocks until the context ends and then returns the context's error, so Run's caller gets a
// failed Status even after an orderly stop and has to tell cancellation from a real fault.
Status Daemon::pollLoop(const Context& ctx, std::shared_ptr<Chan<taskWakeup>>) {
  ctx.Wait();
  return Fail(ctx.Err());
}

}  // namespace kelm::daemon
