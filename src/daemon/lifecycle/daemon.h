#pragma once
// The daemon object and its run: one Daemon per process, built by New from
// a resolved Config, then Run on the starting thread until the run context
// ends. Run opens the loopback control listener, checks the saved login,
// renews the token and syncs workspaces once, starts the background workers
// in a fixed order, marks itself ready and runs the claim loop; on the way
// out it deregisters the runtimes it registered.
//
// Every worker, every task worker and the control server reach the same
// Daemon; its methods are spread over registration, discovery, the task
// pipeline, the support services and garbage collection. Each field below
// is declared beside the lock that guards it; "set once" fields are written
// by New (or by Run before any worker starts) and only read afterwards.
//
// Lifetime: New hands out shared ownership. Short-lived threads that may
// outlive the call that started them (server-requested actions, pending-work
// hints, handling of a runtime the server removed, task workers) hold a
// shared_ptr taken with shared_from_this(), so the object outlives every one
// of them; Run returns without joining them.
//
// Steps whose subsystems have not landed yet (workspaces-root marker, the
// garbage-collection worker) are called by name in their place and do
// nothing. The background workers run on threads of their own, each bound
// to the run context. On its way out Run waits a short while
// (kRunWorkersStopWait) for them and for the repository syncs to end (their
// downloads and git commands end with the run context), then for the fail
// reports of websocket claim answers that came after the claim loop ended
// (waitForLateClaimReports), then deregisters the runtimes, tries once more
// to queue the terminal reports that could be neither queued nor delivered
// (keepUndeliveredTerminalReports) and returns; a worker still running then
// holds the object alive until the process ends.
//
// LOCK ORDER (every lock of the object; a lock never listed here is a leaf):
//  1. a workspace's register lock (registerSerial) before mu;
//  2. the claim barrier (claimMu / pauseClaims) is set before mu is taken
//     and cleared after the demotion that needed it has ended;
//  3. mu is never held across a server call, an agent run or any wait;
//  4. wsHBMu only after mu has been released (never inside mu);
//  5. resolvedPathsMu and versionsMu are never held together;
//  6. runtimeGoneMu, pendingWorkMu, serverWorkMu, claimMu, lateClaimMu, terminalReportMu,
//     skippedAgentsMu and repoCheckoutTasksMu are held only for short
//     updates of their own fields, with no calls out;
//  7. restartMu is held across triggerRestart's target lookup (the
//     package-manager slots, once per process) and the cancellation of the
//     run context, so two requests schedule one restart, and a stop
//     (requestStop) is recorded under it, so a stop and a restart are
//     ordered; never take it while holding another lock of the object.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/thread_start.h"
#include "base/work_queue.h"
#include "daemon/api/api_records.h"
#include "daemon/api/client.h"
#include "daemon/config.h"
#include "daemon/control/control_server.h"
#include "daemon/api/daemon_records.h"
#include "daemon/workers/reconcile.h"
#include "daemon/repocache/repo_cache_backend.h"
#include "daemon/runtime/detection.h"
#include "daemon/workers/runtime_set_watcher.h"
#include "daemon/workers/skill_bundle_cache.h"
#include "daemon/support/local_path_lock.h"
#include "daemon/support/task_supplement.h"
#include "daemon/support/terminal_report_queue.h"
#include "daemon/support/terminal_report_replay.h"
#include "daemon/support/update_report_store.h"
#include "daemon/task/prep/prepare_lease.h"
#include "daemon/task/run/task_runner.h"
#include "daemon/task/run/task_worker.h"
#include "daemon/workers/duty_loop.h"
#include "daemon/workers/result_delivery.h"
#include "daemon/waits.h"
#include "daemon/api/ws_rpc.h"
#include "platform/path_rules.h"
#include "platform/real_path.h"

namespace kelm::agent {
struct Session;
struct Message;
struct ExecOptions;
struct Config;
class Backend;
}
namespace kelm::daemon::task {
struct backendRunOutcome;
}
namespace kelm::platform {
class RootedDir;
class LockFile;
}
namespace kelm::daemon::execenv {
struct PrepareParams;
struct ReuseParams;
struct Environment;
struct ReusedEnvRoot;
}  // namespace kelm::daemon::execenv
namespace kelm::daemon::support {
struct localDirectoryAssignment;
}
namespace kelm::daemon::task {
struct priorEnvRootLock;
struct preparedTaskRun;
}  // namespace kelm::daemon::task

namespace kelm::daemon::cleanup {
enum class gcAction : int;
struct gcStats;
struct issueGCCandidate;
}  // namespace kelm::daemon::cleanup

namespace kelm::daemon::execenv {
struct GCMeta;
struct EnvRootOwner;
}  // namespace kelm::daemon::execenv

namespace kelm::daemon {

// One watched workspace, made by the workspace sync. Every field is guarded
// by the Daemon's mu, except the two locks, which guard themselves.
struct workspaceState {
  std::string workspaceID;
  std::vector<std::string> runtimeIDs;  // registered runtimes, in order
  std::string reposVersion;             // version tag of the last repository list
  std::set<std::string> allowedRepoURLs;
  std::set<std::string> taskRepoURLs;                                  // brought in by tasks
  std::map<std::string, std::map<std::string, std::string>> taskRepoRefs;  // task id to (URL to ref)
  RawJSON settings;                                                    // as the server last sent them
  std::string lastRepoSyncErr;
  contextLock repoRefreshMu;      // serialises refreshes of repositories and settings
  std::mutex coAuthorPublishMu;   // serialises publishing co-authored-by into the cache
  std::string profileSetSig;      // signature of the runtime profile set last registered
  // Versions of built-in runtimes last sent to the server; absent before
  // the first registration.
  std::optional<std::map<std::string, std::string>> builtinVersions;
};

// A wake-up from the task wakeup connection to the claim loop: the runtime
// a task became available for, or empty for "claim for every runtime".
struct taskWakeup {
  std::string runtimeID;
};

inline constexpr size_t kWakeupQueueCapacity = 256;

// The per-workspace register locks: one lock per workspace id, made on
// first use and kept for the life of the process. Two threads asking for a
// new workspace at once get the same lock. Safe for concurrent use.
class registerLockMap {
 public:
  std::shared_ptr<std::mutex> lockFor(const std::string& workspaceID);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// The failure reason of a claimed task whose record could not be taken.
inline constexpr const char* kUntakenTaskFailureReason = "task_unreadable";
// The failure reason of a task of a websocket claim answer that came after
// the claim gave up, when the task could not be run then: the server knows
// a closed set of reasons, and the claim's wait had run out; the error text
// says what happened.
inline constexpr const char* kLateClaimFailureReason = "timeout";
// Why a claimed task is not started when its claim answer comes while the
// daemon stops: the error text of its fail report ends with it, the
// failure reason is kLateClaimFailureReason.
inline constexpr const char* kDaemonStoppingReason = "the daemon is stopping";
// How long the claim loop's shutdown waits for its task workers and fail
// reports, and Run's way out for the fail reports of late websocket claim
// answers that came after the claim loop ended (each on clock).
inline constexpr Duration kInFlightShutdownWait = std::chrono::seconds(30);

// Durations New gives the task pipeline and the guidance worker.
inline constexpr Duration kCancelPollInterval = std::chrono::seconds(5);
inline constexpr Duration kTaskSlotWait = std::chrono::seconds(2);
inline constexpr Duration kTaskSupplementPollInterval = std::chrono::seconds(5);
inline constexpr Duration kTaskSupplementReadyInterval = std::chrono::milliseconds(50);
inline constexpr Duration kEnvRootBusyWait = std::chrono::seconds(15);
inline constexpr Duration kTaskPrepareTimeout = std::chrono::seconds(300);
inline constexpr Duration kPrepareLeaseRefresh = std::chrono::seconds(15);
// The websocket acknowledgement window when the heartbeat interval is not
// positive.
inline constexpr Duration kDefaultWSAckWindow = std::chrono::seconds(30);

// What applyRegisterResponseInPlace did. registered: the answer's ids in
// its order; deregister: revived ids first, then the previous ids dropped;
// tracked: false when the workspace is not watched (nothing changed).
struct registerApplyResult {
  std::vector<std::string> registered;
  std::vector<std::string> deregister;
  bool tracked = false;
};

// What mergeBuiltinRegisterResponse did. revivedReasons is absent when no
// revived provider's demotion carried an offline reason.
struct builtinMergeResult {
  std::vector<std::string> added;
  std::vector<std::string> revived;
  std::optional<std::map<std::string, RuntimeOfflineReason>> revivedReasons;
  bool tracked = false;
};

// A registration of one workspace: the server's answer, the signature of
// the runtime profile set offered, the providers left out of this pass
// (provider to reason: failures and verdicts; their runtimes stay
// registered unless demoted), and the error. On error resp is empty, while
// the signature and the left-out providers are still filled.
struct workspaceRegistration {
  RegisterResponse resp;
  std::string profileSetSig;
  std::map<std::string, std::string> retainedProviders;
  Error err;
};

// A workspace that lacks a built-in runtime of some usable provider, and
// those providers (sorted).
struct registrationTarget {
  std::string id;
  std::vector<std::string> missing;
};

// An agent entry after path resolution, with the version known for it.
struct resolvedAgentEntry {
  AgentEntry entry;
  std::string version;
  healOutcome outcome;
};

// What resolveAgentLaunchTarget found: the adopted pin (path empty when
// nothing was adopted), or the rejection or failure.
// What an update operation reports: the text it produced, kept also when it
// failed (an installer's own explanation), and its error.
struct updateRunResult {
  std::string output;
  Error error;
};

struct launchTargetResult {
  healOutcome outcome;
  bool adopted = false;
};

// How long a not-executable program or missing DAZ profile must keep
// failing before it counts as a verdict.
inline constexpr Duration kCondemnedGrace = std::chrono::seconds(60);
// A claimed runtime-gone re-registration holds the workspace this long.
inline constexpr Duration kReregisterClaimHold = std::chrono::seconds(30);
// After a failed one, the workspace waits this long.
inline constexpr Duration kReregisterFailurePause = std::chrono::seconds(60);
// Attempts to pin a launch path the installer keeps moving.
inline constexpr int kLaunchTargetAttempts = 4;
// The discovery worker's timings.
inline constexpr Duration kAgentConvergeInterval = std::chrono::seconds(120);
inline constexpr Duration kAgentVersionInterval = std::chrono::seconds(600);
inline constexpr Duration kAgentBackoffBase = std::chrono::seconds(120);
inline constexpr Duration kAgentBackoffCap = std::chrono::seconds(1800);

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  // Use New; public only for make_shared.
  Daemon(Config config, Logger log, Clock& clock);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The daemon's whole run; see the file comment. Returns only after ctx
  // (or a restart request, or /shutdown) ended the run context, with that
  // context's error (ErrCanceled() after a normal stop), unless a start-up
  // step fails first:
  //  - listener: "another daemon is already running on 127.0.0.1:PORT: …",
  //    before anything is logged or written;
  //  - login: "load CLI config: …" or "not authenticated: run 'kelm login'
  //    first" ("'kelm login --profile NAME'" for a named profile);
  //  - the first workspace sync's error.
  // Call once, from one thread.
  Status Run(const Context& ctx);

  // Where the owned process trees this daemon starts are recorded
  // (platform/tree_record.h); the foreground run sets the profile
  // directory's "owned-trees" before Run. Empty (a Daemon built inside a
  // test): nothing is recorded or reaped.
  std::string ownedTreeRecordDir;
  // Run's first step once the listener is bound, before any task can be
  // claimed: takes the record's lock, ends every tree that an earlier daemon
  // of this profile left running (killed outright), logs each one ("ended
  // orphaned process tree"), clears the record and records this daemon's
  // trees from then on. When the lock is held elsewhere nothing is reaped
  // or recorded (logged). Call once, from Run's thread.
  void reapOrphanedTrees();

  // The executable a restart should start after Run returned; "" when none
  // was asked for (triggerRestart records it). Safe from any thread.
  std::string RestartBinary() const;
  // What the foreground run starts after Run returned: RestartBinary, or ""
  // once a stop was asked for (requestStop, or the end of the context given
  // to Run: a stop signal), whether that came before or after the restart
  // was recorded. A stop always wins. Safe from any thread.
  std::string RestartBinaryUnlessStopped() const;
  // A stop (the control server's /shutdown): recorded under restartMu, so
  // that no restart is scheduled from now on and none recorded earlier is
  // started. Returns what ends the run context (cancelFunc; empty before
  // Run), for the caller to call on a thread of its own (a control-server
  // request's own only when no thread can be made: its end waits for
  // nothing the request holds, but it closes the request's connection).
  // Safe from any thread.
  CancelFunc requestStop();

  // Loads the profile's token into the client; see Run for the errors.
  Status resolveAuth();
  // One token renewal and the first workspace sync.
  Status preflightAuth(const Context& ctx);
  // Deregisters every registered runtime in one call under a fresh 5 s
  // context; best effort, logged.
  void deregisterRuntimes();
  // Run's way out, after the run context ended: waits up to
  // kRunWorkersStopWait for runWorkers, bgSyncs and serverUpdates to reach
  // zero; what is still running then is logged ("background work still
  // running at shutdown; not waiting for it", warn) and left behind. True
  // when every worker ended.
  bool waitForRunWork();
  // Number of watched workspaces, read under mu.
  size_t trackedWorkspaceCount() const;
  // Ids of every registered runtime, under mu.
  std::vector<std::string> allRuntimeIDs() const;

  // Binds the control server to 127.0.0.1:HealthPort. Error: "another daemon
  // is already running on 127.0.0.1:PORT: listen tcp …: bind: address
  // already in use" (any bind failure).
  Result<std::unique_ptr<net::HttpServer>> listenHealth();

  // Starts serving the control routes on server (already listening) and
  // logs "health server listening" with addr. start is the time /health
  // counts its uptime from. When ctx ends, the server is closed at once:
  // listener and every connection, without waiting for requests in flight.
  // The returned registration keeps that closing hooked to ctx; drop it
  // before the server is destroyed. A failure to start (no thread for the
  // server) is logged as "health server error" and returned: Run ends
  // with it.
  [[nodiscard]] Result<DoneRegistration> serveHealth(const Context& ctx, net::HttpServer& server, TimePoint start);
  // The route handlers serveHealth mounts, each guarded as described in
  // control_server.h. healthHandler answers any method; shutdownHandler
  // answers POST with {"status":"shutting down"}, sends it, then calls
  // cancelFunc (when set) on a new thread, or on the request's own when
  // none can be made. Both are served on the server's own thread when no
  // handler thread can be made.
  net::Handler healthHandler(TimePoint start);
  net::Handler shutdownHandler();
  // The health answer as of now. Takes mu only to copy the workspace
  // list; the report statistics are read outside it (their failure is
  // logged as "health: scan terminal report queue" and reads as zeros).
  HealthResponse healthSnapshot(TimePoint start);
  // The reason of a pending self-reload; "" when none is pending.
  std::string reloadPending() const;

  // Stores the daemon's lifetime context (under mu). Run stores its run
  // context before it opens the listener.
  void setLifecycleCtx(Context ctx);
  // The stored lifetime context; before Run stored one, a context that
  // never ends. Work that must outlive one request but not the daemon takes
  // it. Safe from any thread.
  Context daemonLifecycleCtx() const;

  // The agent table in force: the one last published in agentsAvailable
  // (New publishes a copy of cfg.Agents, so there always is one). The
  // returned table is never changed; hold it, do not copy it. Lock-free.
  std::shared_ptr<const AgentTable> agents() const;
  // Publishes table as the new agent table in one atomic swap; readers
  // holding the old one keep an unchanged table.
  void publishAgents(AgentTable table);

  // The websocket heartbeat acknowledgement record. recordWSHeartbeatAck
  // stores the clock's now for runtimeID (an empty id records nothing);
  // wsHeartbeatRecentlyAcked is true when an entry exists and is strictly
  // younger than the window: twice cfg.HeartbeatInterval, or 30 s when that
  // is not positive; clearWSHeartbeatAcks forgets every entry;
  // forgetWSHeartbeatAck forgets one runtime's. Take them only after mu
  // was released. Safe from any thread.
  void recordWSHeartbeatAck(const std::string& runtimeID);
  bool wsHeartbeatRecentlyAcked(const std::string& runtimeID) const;
  void clearWSHeartbeatAcks();
  void forgetWSHeartbeatAck(const std::string& runtimeID);

  // The daemon's own task runner, installed by New as runner
  // (task/task_run.cpp): prepareTaskRun, then launchTaskRun on the prepared
  // run, then the run's releases on whatever came out. A preparation that
  // fails returns its own outcome (its releases already ran).
  task::taskRunOutcome runTask(const Context& ctx, const Task& task, const std::string& provider, int slot,
                               const Logger& logger);
  // The launch and outcome of a prepared run: resume gates, runtime brief,
  // prompt, task-scoped token, the agent's environment, backend, model and
  // run options, the checkout registration, the agent's run and the
  // task's result (task::classifyTaskOutcome). Pushes its releases onto
  // r.releases (checkout registration, retired session, rollout flag); the
  // caller runs them. Errors, each with an empty result: the token check's,
  // the provider state directory's, the Codex shell policy's, "create agent
  // backend: …" and executeAndDrain's. A run that started never errs here.
  task::taskRunOutcome launchTaskRun(task::preparedTaskRun& r);
  // The daemon's update operation, installed by New as runUpdateFn: logs
  // "updating CLI via direct download..." and replaces the running
  // executable with the release targetVersion names
  // (cli::UpdateViaDownloadWithTimeout, 120 s per download; the tag is
  // escaped there as one path segment of the release feed). Returns its
  // report; a failure is wrapped as "download update failed: …". Bound to
  // ctx as well: a stop ends the download.
  updateRunResult runUpdate(const Context& ctx, const std::string& targetVersion);

  // ---- claim barrier and restart (claim_barrier.cpp) ----
  // The barrier lets an update, a self-reload or a runtime demotion pause
  // claiming only while no claim is in flight and no task is active. Each
  // of the four calls holds claimMu for its whole body (and calls nothing
  // out), so "nothing in flight" and setting the barrier are one decision.
  // Safe from any thread.

  // The claim loop calls this before every claim: false while the barrier
  // is set (do not claim now); true counts the claim as in flight, and the
  // caller must then call exitClaim once the claim's answer was taken in
  // (after a claimed task was counted in activeTasks), on every way out.
  bool tryEnterClaim();
  void exitClaim();
  // Sets the barrier when it is open, no claim is in flight and activeTasks
  // is 0; true when this call set it. The barrier has no owner: whoever set
  // it releases it with releaseClaimBarrier (a release by anybody opens it).
  bool trySetClaimBarrier();
  void releaseClaimBarrier();

  // Schedules the restart, at most once per process (under restartMu
  // throughout): when one is scheduled already, logs "daemon restart
  // already scheduled" (debug) and returns true; otherwise finds the target
  // with restartTargetBinary: a failure (or an empty path) logs "could not
  // resolve executable path for restart" (error) and returns false with
  // nothing changed; success logs "scheduling daemon restart" (info,
  // new_binary), records it for RestartBinary, calls cancelFunc when set
  // (ending Run) and returns true. Once the run context has ended (a stop by
  // signal, /shutdown or a finished Run) no restart is scheduled: it logs
  // "daemon is stopping; restart not scheduled" (info) and returns false, so
  // an update that finishes during a stop never turns the stop into a
  // restart. May run "brew --prefix" once per process.
  bool triggerRestart();
  // The executable to restart into: the own-executable slot's answer (its
  // error returned unchanged); for a Homebrew install (slots, asked once
  // per process) the prefix's "bin/kelm", or, when no prefix resolves, the
  // executable path with the warn record "brew install detected but prefix
  // could not be resolved; restart may fail"; otherwise the executable with
  // its links resolved, or as given when resolving fails.
  Result<std::string> restartTargetBinary();

  // ---- token renewal (token_renewal.cpp) ----
  // Puts the renewal on the duty loop: tryRenewToken with ctx every 72 h on
  // clock, the first 72 h after this call; none once ctx has ended.
  void scheduleTokenRenewal(const Context& ctx);

  // ---- auto-update and self-reload (auto_update.cpp) ----
  // The seventh background worker, on a thread of its own with the daemon's
  // lifetime context. Under a desktop launcher (cfg.LaunchedBy exactly
  // "desktop") it logs "auto-update: skipped (managed by Desktop)" and
  // returns. Auto-update runs when cfg.AutoUpdateEnabled is set and
  // cfg.CLIVersion is a release version (the isReleaseVersion slot);
  // self-reload when cfg.AutoReloadEnabled is set; each one off is logged
  // once, and with both off it returns. Otherwise, after
  // kAutoUpdateFirstCheckDelay on clock, it runs the enabled checks
  // (update first), then each again at every tick of its own ticker
  // (autoUpdateInterval(), kSelfReloadInterval). Checks run one after the
  // other on this thread; a ticker that fires during a check keeps one
  // tick and drops the rest. Returns when ctx ends; nothing is left armed.
  void autoUpdateLoop(const Context& ctx);
  // One update check: when ctx has not ended, `updating` is free, no task
  // is active, the release feed names a newer release and the claim
  // barrier is granted (`updating` taken first, by compare-and-set), it
  // installs that release with runUpdateFn and schedules the restart. Each
  // outcome is logged ("auto-update: …"), none returned. After a scheduled
  // restart `updating` and the barrier stay held until the process ends;
  // every other way out gives back what was taken.
  void tryAutoUpdate(const Context& ctx);
  // One self-reload check: unless ctx ended or a restart is recorded, and
  // with `updating` taken by compare-and-set, it asks the selfVersion slot
  // what the restart target on disk reports (at most
  // kSelfVersionProbeTimeout on clock). An answer equal to cfg.CLIVersion
  // clears the pending-reload reason; any other non-empty answer stores
  // "kelm binary on disk reports <disk>, running <running>" and, when the
  // claim barrier is granted, schedules the restart. A failed or empty
  // probe never restarts. Same hold rules as tryAutoUpdate.
  void trySelfReload(const Context& ctx);
  // cfg.AutoUpdateCheckInterval, or kAutoUpdateDefaultInterval when that
  // is zero or negative.
  Duration autoUpdateInterval() const;

  bool isReady() const { return ready.load(); }

  // ---- terminal reports (task/terminal_report.cpp,
  // support/terminal_report_replay.cpp) ----

  // Marks taskID's report as being delivered: (release, true), or (empty,
  // false) when a delivery of it holds the mark already. Call release once.
  // Takes terminalReportMu for the set operation only.
  std::pair<std::function<void()>, bool> beginTerminalReportDelivery(const std::string& taskID);
  // terminalReportNow when set, else the wall clock.
  TimePoint terminalReportClock();
  // One delivery of report with retries after retryDelays (empty: one
  // attempt), or terminalReportSend when set. Kind 1 POSTs ".../complete",
  // kind 2 ".../fail"; another kind fails with "unsupported terminal task
  // report kind %d". The error is the last attempt's (a requestError for an
  // answer outside 2xx) or the context's. onFailedAttempt, when set, hears
  // of each failed attempt (not through terminalReportSend).
  Status sendTerminalTaskReport(const Context& ctx, const std::vector<Duration>& retryDelays,
                                const task::terminalTaskReport& report,
                                const FailedAttemptObserver& onFailedAttempt = {});
  // The live delivery of one report: validates it (the errors of
  // support::persistedTerminalReport; nothing stored or sent), takes the
  // task's in-flight mark ("terminal task report for %s is already being
  // delivered" when held; nothing stored or sent), queues it (a failure is
  // logged and the report sent directly), sends it with
  // terminalReportRetryDelays within 6 minutes that the caller's
  // cancellation does not shorten, then acknowledges it, or hands a failure
  // to handleTerminalReportDeliveryError and wakes the replay unless that
  // settled it. Returns the send error, or "acknowledge terminal task
  // report: %w". Safe for concurrent use (one delivery per task at a time).
  // Each failed attempt is logged ("terminal task report delivery attempt
  // failed", warn, with "task", "kind", "attempt" and "error"). A report that
  // could not be queued is held in unkeptTerminalReports until it is
  // delivered, for the way out (keepUndeliveredTerminalReports).
  Status reportTerminalTask(const Context& ctx, const task::terminalTaskReport& report);
  // Run's way out, its last step: each report of unkeptTerminalReports not
  // delivered by now is queued once more (space may be back): kept, it is
  // logged as "undelivered terminal report kept for the next start" (warn,
  // "task", "kind", "delivery_error"); otherwise "result of task lost: it
  // could be neither delivered nor kept" (error, "task", "kind",
  // "delivery_error": the last attempt's answer, "keep_error": why it could
  // not be queued). Call once, from Run's thread.
  void keepUndeliveredTerminalReports();
  // Turns a run's result into its report ("completed" is a completion,
  // anything else a failure whose reason is the result's own, "cancelled"
  // for a cancelled run, or the classifier's reading of the comment) and
  // delivers it; failures are logged on logger, never returned.
  void reportTaskResult(const Context& ctx, const std::string& taskID, const Logger& logger,
                        const task::TaskResult& result);
  // Decides what a failed delivery of a queued report means; true only when
  // it was a permanent refusal and the report has just left the queue (the
  // caller then neither retries nor wakes the replay). See
  // support/terminal_report_replay.h.
  bool handleTerminalReportDeliveryError(const Context& ctx, const Error& err,
                                         const support::pendingTerminalTaskReport& entry);
  // One replay pass over the queue; see support/terminal_report_replay.h.
  support::terminalReportReplayResult replayPendingTerminalReports(const Context& ctx);
  // The replay worker: runs passes until ctx ends. Run starts it on a
  // thread of its own.
  void terminalReportReplayLoop(const Context& ctx);
  // Wakes the replay worker without blocking (a pending wake-up absorbs
  // this one). The task-wakeup connection calls it each time it connects.
  void signalTerminalReportReplay();

  // ---- claim loop and task worker (task/poll_loop.cpp, task/task_worker.cpp) ----

  // The claim loop; Run calls it last, on its own thread, with the run
  // context and the wakeup queue of the task wakeup connection (only the
  // arrival of an element matters). MaxConcurrentTasks numbered slots (a
  // negative value counts as 0: nothing is ever claimed) bound the tasks
  // that run at once; one claim worker (runBatchPoller) asks for as many
  // tasks as it holds free slots and starts one task worker per task. A
  // wakeup or a change of the runtime set pokes the claim worker (a
  // capacity-1 queue, never waited on). When ctx ends: logs "poll loop
  // stopping, waiting for in-flight tasks" (max_wait 30s), stops the claim
  // worker and waits for it, then waits at most 30 s on clock for the task
  // workers ("timed out waiting for in-flight tasks" when they outlive it)
  // and returns ctx's error. Task workers still running keep what they use
  // alive through shared ownership (this Daemon included) and are never
  // joined; they see the cancelled ctx themselves. When the claim worker's
  // thread cannot be made, logs "claim worker could not start; no task can
  // be claimed" and returns "start claim worker: start thread: …" at once.
  // A task whose worker's thread cannot be made is failed back ("claimed
  // task not started: start thread: …"), and the next claim waits for the
  // poll interval or a poke. Call once per run.
  Status pollLoop(const Context& ctx, std::shared_ptr<Chan<taskWakeup>> wakeups);
  // The claim worker's passes until claimCtx ends; see task/poll_loop.cpp
  // for one pass. Task workers get taskCtx (the run context), never
  // claimCtx. Slots the worker holds go back on every way out of a pass; a
  // task worker puts its slot back before it pokes. Workers are counted (in
  // activeTasks and workers) and started inside the claim barrier. A claim
  // that returns once claimCtx has ended (a stop cut its answer, or came as
  // it arrived) starts nothing: failClaimAnswerWhileStopping.
  void runBatchPoller(const Context& claimCtx, const Context& taskCtx, const std::shared_ptr<Chan<int>>& slots,
                      const std::shared_ptr<wakeupQueue>& pokes, const std::shared_ptr<WaitGroup>& workers);
  // Fails back a task of a claim answer that could not be taken: a warning
  // "claimed task could not be taken; failing it" and, on a thread of its
  // own counted in workers, one fail report (reportTerminalTask on taskCtx)
  // "claimed task could not be taken: <reason>" with reason
  // kUntakenTaskFailureReason ("fail task callback failed" when that fails).
  // Without a readable id only an error is logged: nothing can be sent.
  void failUntakenTask(const Context& taskCtx, const untakenTask& task, const std::shared_ptr<WaitGroup>& workers);
  // One fail report of a claimed task that never started (reportTerminalTask
  // on taskCtx, "fail task callback failed" logged when that fails), on a
  // thread of its own counted in workers. When that thread cannot be made,
  // the report is queued for the replay worker and sent once on the calling
  // thread (within 10 s), with a warning.
  void failClaimedTask(const Context& taskCtx, const std::string& taskID, std::string errorMessage,
                       const std::string& failureReason, const std::shared_ptr<WaitGroup>& workers);
  // A claimed task that will not run: a warning logMessage with "task",
  // "runtime_id" and "reason" (whyNot), then failClaimedTask with
  // "<what>: <whyNot>" and kLateClaimFailureReason. A task without id (a
  // null entry) names nothing to fail: nothing is done.
  void failUnstartedClaimTask(const Context& taskCtx, const Task& task, std::string_view logMessage,
                              std::string_view what, std::string_view whyNot,
                              const std::shared_ptr<WaitGroup>& workers);
  // The answer of a claim that ended while the daemon stops (the claim
  // context is done): nothing of it starts. Each task is failed back by
  // failUnstartedClaimTask ("claimed task not started; failing it", error
  // "claimed task not started: the daemon is stopping"), each untaken one
  // by failUntakenTask; the reports are counted in workers.
  void failClaimAnswerWhileStopping(const Context& taskCtx, const claimTasksResult& claim,
                                    const std::shared_ptr<WaitGroup>& workers);
  // Logs "task received", counts the task (workers, activeTasks), stops the
  // repository cache's maintenance and starts its task worker on slot; the
  // worker gives the slot back and pokes when it ends. Inside the barrier.
  // When the worker's thread cannot be made ("start thread: …"), the counts
  // are taken back and the slot stays the caller's, who fails the task back.
  Status startTaskWorker(const Context& taskCtx, int slot, const Task& task, const std::shared_ptr<Chan<int>>& slots,
                         const std::shared_ptr<wakeupQueue>& pokes, const std::shared_ptr<WaitGroup>& workers);
  // The websocket claim answers that came after their claim gave up
  // (acceptLateClaimAnswer), taken by the claim worker at the start of each
  // pass and by pollLoop once the claim worker ended. Their tasks were
  // dispatched to this daemon and nothing else will ever hand them over, so
  // none is dropped: a warning "ws claim answer arrived after the claim gave
  // up" names them, then each runs on a slot that is free at this moment
  // (never waited for, inside the barrier), and the others are failed back
  // with kLateClaimFailureReason and "claim answer arrived after the claim
  // gave up: <why not run>" (no task slot free, claims paused, the daemon
  // stopping); records that could not be read fail as in failUntakenTask.
  void takeLateClaimAnswers(const Context& claimCtx, const Context& taskCtx, const std::shared_ptr<Chan<int>>& slots,
                            const std::shared_ptr<wakeupQueue>& pokes, const std::shared_ptr<WaitGroup>& workers);
  // One late answer, as takeLateClaimAnswers takes it; acceptLateClaimAnswer
  // calls it with an ended claimCtx when no claim loop runs.
  void settleLateClaimAnswer(const wsRPCResponse& resp, const Context& claimCtx, const Context& taskCtx,
                             const std::shared_ptr<Chan<int>>& slots, const std::shared_ptr<wakeupQueue>& pokes,
                             const std::shared_ptr<WaitGroup>& workers);
  // The wait after a claim that did not fill every slot: after a websocket
  // claim whose answer supports hints, while "rpc-v1" is confirmed now,
  // WSClaimPollInterval (180 s when not positive) shortened by
  // downwardJitterDuration, or the answer's next_deferred_task_after_ms
  // when positive and shorter than that (a huge value never overflows);
  // otherwise PollInterval (30 s when not positive).
  Duration taskClaimPollInterval(const claimTasksResult& claim);


  // One claimed task from start to end, on the task worker's thread; ctx is
  // the daemon's run context. Returns nothing: every outcome is reported to
  // the server or logged. In order:
  //  - the task's runtime must be in runtimeIndex (an unknown or empty
  //    runtime id: one fail report "runtime went offline before the run
  //    started", reason "runtime_offline", and nothing else);
  //  - a phase recorder goes into the task context ("claimed" now,
  //    "finished" as the very last step);
  //  - acquireLocalDirectoryLockIfNeeded; a handled task ends here;
  //  - the stable environment root (ResolveRootDir) and a prior run's root
  //    (the parent of PriorWorkDir, when different) are marked active;
  //  - the run context (a child of the task context) is cancelled when the
  //    cancellation watch fires, and given to runner; a watch or forwarder
  //    whose thread cannot be made sends one fail report with that error
  //    ("… start thread: …") instead, and nothing runs;
  //  - afterwards: a rejected start claim (errTaskStartClaimRejected) sends
  //    nothing; usage is posted within 30 s on a context that ignores the
  //    task context's cancellation (a shutdown does not lose it); a fired
  //    watch, or a final status read that shouldInterruptAgent accepts,
  //    sends a cancel acknowledgement (with "local_directory_error" and the
  //    worktreePreservedError's text for a kept worktree); a run error sends
  //    a fail report; a result goes to reportTaskResult, then the root's
  //    garbage-collection record is written.
  // On the way out, in this order: run context cancelled and the watch and
  // forwarder joined, prior root unmarked, root unmarked, local-directory
  // lock released, "finished" marked.
  void handleTask(const Context& ctx, int slot, const Task& task);

  // Starts the cancellation watch of taskID and returns at once; see
  // task::taskCancellationWatch for its signal and lifetime. Checks the
  // status (GetTaskStatus with the watch's context) every interval on
  // clock, and at once whenever the reconcile broadcaster fires (a
  // broadcast already pending fires at once). Only a 404 "task not found"
  // ("task gone server-side, interrupting agent") or a status "cancelled",
  // "completed" or "failed" ("task reached terminal state server-side,
  // interrupting agent") close the signal; every other answer or error
  // keeps it watching. interval must be positive. Fails with "watch task
  // cancellation: start thread: …" when the watcher's thread cannot be made.
  Result<std::unique_ptr<task::taskCancellationWatch>> watchTaskCancellation(const Context& ctx,
                                                                             const std::string& taskID,
                                                                             Duration interval, const Logger& logger);

  // What acquireLocalDirectoryLockIfNeeded decided: release (empty when no
  // lock was taken) runs once on the task worker's way out; handled means
  // the task is already over (failed, or ended by the server while it
  // waited) and the worker does nothing more.
  struct localDirectoryLock {
    std::function<void()> release;
    bool handled = false;
  };
  // Takes the daemon-wide lock (localPathLocks) of the task's in-place
  // local directory, waiting while another task holds it
  // (task/local_directory_lock.cpp). In order:
  //  - no project resources, or no cfg.DaemonID: (none, not handled);
  //  - a squad leader task has no assignment; otherwise
  //    findLocalDirectoryAssignment(ProjectResources, cfg.DaemonID); an
  //    error fails the task; no assignment: (none, not handled);
  //  - the execution mode must pass ValidateExecutionMode and AbsPath
  //    validateLocalPath, else the task is failed;
  //  - "worktree" mode (trimmed) and chat tasks take no lock: (none, not
  //    handled);
  //  - otherwise Acquire(RealPath). While another task holds it: the wait
  //    is counted in resourceWaitTasks, the server is told why
  //    (MarkTaskWaitingLocalDirectory with the display name and " (held by
  //    task <first 8 characters of the holder's id>)"; a refusal only
  //    warns), the claim is kept by startTaskPrepareLeaseExtender, and a
  //    cancellation watch (every cancelPollInterval) ends the wait when the
  //    server ended the task. Every way out stops the lease, takes the
  //    counter back down and ends the watch.
  // A failed task gets one fail report (reportTerminalTask on ctx) with the
  // error's text and reason "local_directory_error"; a failed wait is sent
  // as "local_directory wait cancelled: <error>", with reason "cancelled"
  // when the error is or wraps a cancellation or an expired deadline; a
  // wait whose lease or watch cannot get a thread ends at once and is sent
  // as "local_directory wait: <error>". A wait the server ended sends
  // nothing. Either way the answer is handled.
  // Success: (the lock's release, not handled); release may run any
  // number of times. Safe for concurrent use.
  localDirectoryLock acquireLocalDirectoryLockIfNeeded(const Context& ctx, const Logger& logger, const Task& task);

  // Keeps the task's claim leased while it is prepared: renews it
  // (ExtendTaskPrepareLease with the task's runtime and id, each request
  // cut at 10 s) every prepareLeaseRefresh (15 s when not positive) on
  // clock, first one period after the start, until ctx ends or the
  // returned stop function is called; see task/prepare_lease.h for the
  // worker and its stop function. Works on its own copy of task and keeps
  // the client alive itself; the clock must outlive the worker. Fails as
  // startPrepareLeaseWorker does when no thread can be made. Safe for
  // concurrent use.
  Result<task::prepareLeaseStop> startTaskPrepareLeaseExtender(const Context& ctx, const Logger& logger,
                                                               const Task& task);

  // ---- active environment roots and stores (task/active_roots.cpp) ----
  // Two registries of paths in use by tasks, each under its own mutex with
  // a condition variable, so that garbage collection never removes what a
  // task works in. Tasks mark a path before they touch it and unmark it
  // when done (marks count: the task worker and the runner both mark the
  // same root); garbage collection reserves a path only while nobody uses
  // it. A mark waits, without limit, while the path is reserved; a
  // reservation never waits (it fails instead). Paths compare under the
  // host's path rules (cleaned; on Windows without regard to letter case or
  // separator style), so one root in two spellings is one entry, kept under
  // the spelling first marked; an empty path is never marked, active or
  // reservable. No call takes both
  // registries' locks or calls out while holding one. Safe for concurrent
  // use.

  // One more use of path; blocks while path is reserved for deletion.
  void markActiveEnvRoot(const std::string& path);
  // One use less; the entry goes with its last use. Unmarking a path never
  // marked changes nothing. Wakes nobody.
  void unmarkActiveEnvRoot(const std::string& path);
  // Whether some task uses path now; a reservation alone is not a use.
  bool isActiveEnvRoot(const std::string& path);
  // For garbage collection: reserves path for deletion when it has no use
  // and no reservation, returning (release, true); otherwise (empty,
  // false) and nothing is recorded. release ends the reservation and wakes
  // every mark waiting in this registry (each rechecks its own path); it
  // may be called more than once (only the first call counts), and must be
  // called while this Daemon lives.
  std::pair<std::function<void()>, bool> reserveEnvRootForGC(const std::string& path);
  // The same three on the store registry (Codex session store, Hermes
  // memory and session stores).
  void markActiveStore(const std::string& path);
  void unmarkActiveStore(const std::string& path);
  std::pair<std::function<void()>, bool> reserveStoreForDeletion(const std::string& path);

  // Writes the workspaces-root marker (execenv::EnsureWorkspacesRootMarker)
  // for cfg.WorkspacesRoot, so that kelm run anywhere below the root counts
  // as run inside a daemon-managed task. A failure is only logged (warn).
  void ensureWorkspacesRootMarker();

  // ---- garbage collection (cleanup/gc.cpp, cleanup/repo_maintenance.cpp) ----
  // One background worker (gcLoop) reclaims, once per cycle, finished task
  // environment roots below the workspaces root (by the server's gc-check
  // answers and the GC TTLs of cfg), stale task-root index entries, idle
  // repository mirrors, idle Codex and Hermes stores and stale task
  // temporary directories. A root is changed only under a reservation
  // (reserveEnvRootForGC) and only after its owner record was verified
  // right before; links are never entered or removed. Every failure is
  // logged and the cycle goes on; the next cycle decides everything anew.
  // All of these run on the collector's thread only (tests call them
  // directly); they read cfg, client, repoCache, clock and the two use
  // registries.

  // The worker: "gc: disabled" and return when cfg.GCEnabled is false;
  // otherwise "gc: started", a wait of gcFirstWait on clock, one cycle,
  // then one cycle per GCInterval tick (a non-positive interval is warned
  // about and taken as 2 h) until ctx ends. Cycles never overlap; ticks due
  // while a cycle runs collapse into one.
  void gcLoop(const Context& ctx);
  // One cycle. Without a workspaces root on disk it does nothing at all.
  void runGC(const Context& ctx);
  // The environment roots of one workspace directory.
  void gcWorkspace(const Context& ctx, const std::string& workspaceDir, cleanup::gcStats& stats);
  // The batched issue checks of one workspace id; the roots removed whole.
  int gcWorkspaceIssues(const Context& ctx, const std::string& workspaceID,
                        const std::vector<cleanup::issueGCCandidate>& candidates, cleanup::gcStats& stats);
  // The decision for a root outside the batches.
  cleanup::gcAction shouldCleanTaskDir(const Context& ctx, const std::string& taskDir);
  cleanup::gcAction shouldCleanTaskDirForKind(const Context& ctx, const std::string& taskDir,
                                              const execenv::GCMeta& meta);
  cleanup::gcAction gcDecisionIssue(const Context& ctx, const std::string& taskDir, const execenv::GCMeta& meta);
  cleanup::gcAction gcDecisionIssueResult(const std::string& taskDir, const execenv::GCMeta& meta,
                                          const IssueGCCheckResult& result);
  cleanup::gcAction gcDecisionChat(const Context& ctx, const std::string& taskDir, const execenv::GCMeta& meta);
  cleanup::gcAction gcDecisionAutopilotRun(const Context& ctx, const std::string& taskDir,
                                           const execenv::GCMeta& meta);
  cleanup::gcAction gcDecisionQuickCreate(const Context& ctx, const std::string& taskDir,
                                          const execenv::GCMeta& meta);
  cleanup::gcAction orphanByMTime(const std::string& taskDir, std::string_view reason);
  cleanup::gcAction applyLocalDirectoryGCOverride(const execenv::GCMeta& meta, cleanup::gcAction action);
  cleanup::gcAction applyManagedArtifactFallback(const std::string& taskDir, const execenv::GCMeta& meta,
                                                 cleanup::gcAction action);
  // The root's owner, completed from .gc_meta.json for a legacy owner, and
  // verified to name exactly this root below the workspaces root.
  Result<execenv::EnvRootOwner> gcTaskDirOwner(const std::string& taskDir);
  // 1 when the root was removed whole, else 0.
  int applyGCAction(const std::string& taskDir, cleanup::gcAction action, cleanup::gcStats& stats);
  // (bytes reclaimed, removed).
  std::pair<int64_t, bool> cleanTaskDir(const std::string& taskDir);

  // Repository maintenance: every mirror two levels below .repos.
  void pruneRepoWorktreesContext(const Context& ctx, const std::string& workspacesRoot, cleanup::gcStats& stats);
  void maintainRepoCache(const Context& ctx, const std::string& mirror, cleanup::gcStats& stats);
  // fn under the mirror's lock in maintenance mode (preemptible by
  // foreground work) when the cache offers it, else under its plain lock;
  // without a cache fn runs directly.
  void withRepoMaintenance(const Context& ctx, const std::string& mirror,
                           const std::function<void(const Context&)>& fn);
  void withRepoLock(const std::string& mirror, const std::function<void()>& fn);
  // Worktree prune, stale agent branch deletion, heavy housekeeping.
  void pruneWorktreeLocked(const Context& ctx, const std::string& mirror);
  // Removes a mirror idle longer than GCRepoTTL that nothing uses.
  void evictRepoCacheLocked(const Context& ctx, const std::string& mirror, cleanup::gcStats& stats);

  Duration gcFirstWait{0};     // set once: 30 s
  Duration repoGitGCLimit{0};  // set once: 600 s, the limit of "git gc"

  // ---- execution environment acquisition (task/env_acquisition.cpp) ----
  // Records, constants and errors: task/env_acquisition.h. All of these run
  // on the task's worker; the Daemon state they read is set once.

  // A fresh environment for params: through the preparation helper process
  // when executionEnvironmentCommand is set (its error returned unchanged,
  // then execenv::PrepareIsolated bound to ctx: the helper's tree is killed
  // when ctx ends), else execenv::Prepare in this process. Both log on the
  // daemon's logger. Errors are the helper's or Prepare's, unwrapped.
  Result<execenv::Environment> prepareExecutionEnvironment(const Context& ctx, const execenv::PrepareParams& params);
  // The same for a reuse (ReuseIsolated, else execenv::Reuse, which never
  // fails). No environment and no error: the prior work directory cannot
  // be reused, prepare afresh.
  Result<std::optional<execenv::Environment>> reuseExecutionEnvironment(const Context& ctx,
                                                                        const execenv::ReuseParams& params);
  // Decides whether the task's prior work directory may be reused and, when
  // it may, locks its environment root (claimedRoot is the root the task
  // already claimed: a prior root equal to it is reused without a second
  // lock). The workspaces root is opened as a rooted handle, so a prior
  // root is only ever reached below it; the root's identity (device and
  // inode) read before the wait must match the locked root's, and the
  // reuse decision is taken again under the lock. Every outcome short of a
  // cancelled run is "no reuse" (logged where it matters), never an error:
  // the only error is Cause(ctx) when ctx ended during the busy wait.
  Result<task::priorEnvRootLock> lockReusablePriorEnvRoot(
      const Context& ctx, const std::optional<support::localDirectoryAssignment>& assignment,
      const std::string& claimedRoot, const Task& task);
  // Locks the prior root rel (below workspacesRoot; priorRoot is the same
  // root's path for messages), trying again every kPriorEnvRootRetry on
  // clock while another execution holds it, for at most envRootBusyWait.
  // Returns LockEnvRootForReuse's last result: the claim with the locked
  // root's identity, none when the root is gone, its error otherwise (one
  // that Is ErrEnvRootHeld when the window ran out). When ctx ends while it
  // waits: errPriorEnvRootWaitAborted joined with Cause(ctx).
  Result<std::optional<execenv::ReusedEnvRoot>> lockEnvRootForReuseWaitingOutTheBusyWindow(
      const Context& ctx, const platform::RootedDir& workspacesRoot, const std::string& rel,
      const std::string& priorRoot, const Task& task);

  // ---- preparation of a task run (task/task_preparation.cpp) ----
  // The record and its releases: task/task_preparation.h.
  //
  // Prepares a private copy of task for provider, from its checks up to the
  // server's confirmation of the start and the progress line "Launching
  // <provider>" (step 1 of 2, on ctx). ctx is the task's context; the
  // preparation context derived from it ends after taskPrepareTimeout (300
  // s when not positive) with the cause errTaskPreparationTimedOut and
  // bounds the lease, skills, brokers, environment, snapshot wait and the
  // start call; the plugin-hook server, the prior-root wait and the
  // progress line take ctx itself. On success the run is handed over with
  // its releases pushed; the caller owns it and must finish it. On failure
  // every release has already run and the final outcome comes back: an
  // empty result and, in the order the steps run,
  //  - validateTaskIdentity's error; "refusing to spawn agent: task has no
  //    workspace_id (task_id=<id>)"; the agent entry's resolution error;
  //    "no agent configured for provider <%q>" (before any lease, skill or
  //    environment work);
  //  - ensureTaskSkillBundles' error; "resolve stable task env root: …";
  //    "claim execution environment: …"; "prepare Remote MCP broker: …";
  //    "merge Remote MCP broker configuration: …"; "resolve hermes
  //    profile: …";
  //  - Cause(ctx) when the run was cancelled while it waited for a prior
  //    root; an environmentSetupError holding "reuse execution environment:
  //    …" or "prepare execution environment: …"; "local_directory worktree:
  //    wait for a consistent snapshot of <path>: …"; "prepare task temp dir:
  //    …"; "start task failed: …" (a withdrawn claim keeps
  //    errTaskStartClaimRejected inside);
  //  - any of these once the preparation limit passed (except a withdrawn
  //    claim): "task preparation timed out after <limit>".
  // Runs on the task's worker; safe for concurrent use across tasks.
  std::expected<std::unique_ptr<task::preparedTaskRun>, task::taskRunOutcome> prepareTaskRun(
      const Context& ctx, const Task& task, const std::string& provider, int slot, const Logger& logger);

  // ---- mid-run guidance (support/task_supplement.cpp) ----

  // Claims, delivers and acknowledges the task's guidance until ctx ends or
  // the server answers a claim with 404 or 412; see
  // support/task_supplement.h for who starts it. Returns at once when
  // session is null or lacks Supplement or SupplementReady. Each round,
  // all waits on clock:
  //  - SupplementReady false: wait taskSupplementReadyInterval (50 ms; a
  //    value <= 0 means that), a signal cutting it short, then look again;
  //  - claim (ClaimTaskSupplement) within 3 s of ctx. A failure other than
  //    404 or 412 is logged at debug ("additional message claim failed",
  //    error) and, like nothing waiting, leads to a wait of
  //    taskSupplementPollInterval (5 s; a value <= 0 means that) that a
  //    signal cuts short;
  //  - deliver formatTaskSupplementInstruction(author, content) through
  //    session->Supplement with ctx; a failure is the warning "additional
  //    message injection failed" (comment_id, reason, error);
  //  - acknowledge (AckTaskSupplement: delivered, and the reason from
  //    support::taskSupplementFailureReason, empty when delivered) within
  //    5 s on a context with ctx's values but not its cancellation, so a
  //    piece claimed as the run ends is still answered; a failure is the
  //    warning "additional message acknowledgement failed" (comment_id,
  //    error); then claim again at once, draining waiting guidance back to
  //    back.
  // signal is the task's subscription queue (may be null: no early
  // wake-ups). session, signal and logger must outlive the call. Nothing is
  // returned or thrown: no failure here fails the task. One loop per task.
  void runTaskSupplementLoop(const Context& ctx, const agent::Session* session, const std::string& taskID,
                             wakeupQueue* signal, const Logger& logger);

  // ---- backend run and message streaming (task/backend_run.cpp, task/idle_watchdog.cpp) ----
  // Contracts of the helpers, timing constants and texts: task/backend_run.h.

  // Runs one agent session of taskID from start to result, on the caller's
  // thread; called once per run (twice for a fresh-session retry, which
  // passes the same seq so numbering goes on). ctx is the task's run
  // context and may carry the task's phase recorder ("runtime_started",
  // "first_output_received", "first_tool_use" are marked on it). Starts
  // backend.Execute with a cancellable child of ctx, prompt and opts; a
  // failure is returned as err (explained, logged at debug "backend execute
  // returned error") with nothing relayed. Otherwise, while the run lasts:
  //  - runningTasks is one higher;
  //  - the session's messages are joined into records ("text"/"thinking"
  //    blocks, "error", "tool_use", "tool_result"), numbered from *seq under
  //    one lock and posted in batches (the first at once, then at most every
  //    500 ms on clock; each POST on its own 5 s context, not tied to ctx; a
  //    failed batch is logged at debug and dropped);
  //  - the first status message with a session id pins it on the server
  //    (after waitCodexRolloutPresent when codexHome is set);
  //  - mid-run guidance runs when opts.EnableTaskSupplement is set and the
  //    session offers Supplement and SupplementReady;
  //  - the idle watchdog runs when cfg.AgentIdleWatchdog is positive;
  //  - with opts.Timeout positive, the run is cut Timeout + 30 s after start.
  // When no thread can be made for the idle watchdog or the drain worker,
  // the run is cancelled at once and err is "start idle watchdog: start
  // thread: …" or "start task message relay: start thread: …"; without a
  // flush worker the drain worker posts the batches itself between
  // messages, without a pin worker or a guidance worker the session goes
  // unpinned or the run takes no guidance (each with a warning).
  // The result is the backend's own, or one made up: "idle_watchdog" with
  // idleWatchdogReason, "cancelled" (ctx ended), "timeout" (the deadline);
  // a result the backend marks terminal (TerminalObserved) within 30 s of a
  // watchdog stop or a cancellation is returned as it is. Returns at most
  // 30 s + 22 s after the run ends even when the backend never closes its
  // queues. The drain worker (with its final flush) and a pin worker may
  // outlive the call; they hold what they use by shared ownership (this
  // Daemon included, so it must be owned by a shared_ptr as New makes it)
  // and are counted in agentRunWorkers. seq must not be null. Safe for
  // concurrent use (one call per run).
  task::backendRunOutcome executeAndDrain(const Context& ctx, agent::Backend& backend, const std::string& prompt,
                                          const Logger& logger, std::shared_ptr<std::atomic<int32_t>> seq,
                                          agent::ExecOptions opts, const std::string& taskID,
                                          const std::string& codexHome);

  // The idle and tool watchdog of one run, on a worker of its own until ctx
  // ends or it fires once. Every idleWatchdogTickInterval(idle, tool) on
  // clock: with n = toolCount() tools in flight the limit is idle (n <= 0)
  // or tool (n > 0; no check when tool <= 0); the run is idle when now -
  // lastActivity (Unix ns) reaches the limit and messages is empty. An idle
  // run with tools in flight whose interruptBackgroundTools (may be empty)
  // answers true gets lastActivity = now and a fresh limit ("tool watchdog
  // stopped background tools; waiting for agent result", info). Otherwise,
  // when a second look finds the same activity, the same tools-in-flight
  // state and an empty queue, and terminalObserved answers false, it fires:
  // warns "idle watchdog firing: no agent activity, force-stopping run"
  // (idle_for, threshold, tool_in_flight), stores the limit in
  // limitInEffect (ns), then sets fired, then calls cancelRun. The cells,
  // messages and the operations must stay valid until it returns.
  void runIdleWatchdog(const Context& ctx, Duration idle, Duration tool, std::atomic<int64_t>& lastActivity,
                       const std::function<int32_t()>& toolCount, std::atomic<bool>& fired,
                       std::atomic<int64_t>& limitInEffect, const CancelFunc& cancelRun,
                       const Chan<agent::Message>& messages, const std::function<bool()>& interruptBackgroundTools,
                       const std::function<bool()>& terminalObserved, const Logger& logger);

  // ---- skill bundles of a task (task/skill_bundles.cpp) ----
  // Contracts, errors and texts: task/skill_bundles.h.

  // Replaces the agent's skills by one full bundle per skill reference, in
  // reference order, from the skill cache or the server; the task stays
  // unchanged on failure (errSkillBundleUnavailable for a bundle that could
  // not be had). Safe from any thread; one call per task.
  Status ensureTaskSkillBundles(const Context& ctx, Task* task);
  // One reference from the server under its size-based limit, checked and
  // stored in the cache (a store failure is only logged).
  ResolvedSkillBundle resolveSkillBundle(const Context& ctx, const Task& task, const SkillRefData& ref);

  // ---- registration bookkeeping (registration_state.cpp) ----
  // Lock order: a workspace's register lock, then mu; mu is held only for
  // the merges and lookups below, never across a server call.

  // The workspace's register lock: made on first use (two racing callers
  // get the same one) and kept for the life of the process.
  std::shared_ptr<std::mutex> workspaceRegisterLock(const std::string& workspaceID);
  // Runs op while the workspace's register lock is held and returns its
  // status; the lock is released on every way out, exceptions included.
  Status withWorkspaceRegisterLock(const std::string& workspaceID, const std::function<Status()>& op);

  // Replaces a watched workspace's runtime list by a full register answer;
  // see registerApplyResult. Takes mu.
  registerApplyResult applyRegisterResponseInPlace(const std::string& workspaceID, const RegisterResponse& resp,
                                                   const std::string& profileSetSig,
                                                   const std::map<std::string, std::string>& retainedProviders);
  // Merges an answer to a built-in-only registration; see
  // builtinMergeResult. Takes mu.
  builtinMergeResult mergeBuiltinRegisterResponse(const std::string& workspaceID, const RegisterResponse& resp);
  // Records the versions of the built-in entries ("profile_id" empty) just
  // sent, except for demoted providers. Takes mu.
  void recordBuiltinVersionsSent(const std::string& workspaceID,
                                 const std::vector<std::map<std::string, std::string>>& entries);
  // The ids runtimeIndex does not hold, in the given order. Takes mu.
  std::vector<std::string> untrackedRuntimeIDs(const std::vector<std::string>& runtimeIDs) const;
  // Takes revived (or dropped) runtimes offline on the server, only those
  // the daemon does not host (again); failures are logged, never returned.
  // Must not be called with mu held.
  void deregisterRevivedRuntimes(const Context& ctx, const std::string& workspaceID,
                                 const std::vector<std::string>& revived,
                                 const std::optional<std::map<std::string, RuntimeOfflineReason>>& reasons);
  void deregisterDroppedRuntimes(const Context& ctx, const std::string& workspaceID,
                                 const std::vector<std::string>& runtimeIDs,
                                 const std::optional<std::map<std::string, RuntimeOfflineReason>>& reasons,
                                 const std::string& reasonText);

  // The server deleted runtimeID: prune it and re-register its workspace,
  // coalescing with other recent notices. Blocking (it runs a
  // registration); callers run it on a thread of its own. Safe from any
  // thread; concurrent notices for one id handle it once.
  void handleRuntimeGone(const std::string& runtimeID);
  // Removes the id from the first watched workspace listing it and from the
  // index (mu), then its heartbeat acknowledgement (wsHBMu, after mu was
  // released). Returns the workspace id, or nullopt when none listed it.
  std::optional<std::string> removeStaleRuntime(const std::string& runtimeID);
  // Whether a re-registration of the workspace may start now; when it may,
  // the slot is claimed for 30 s. Takes runtimeGoneMu.
  bool tryClaimRegisterSlot(const std::string& workspaceID, TimePoint seenAt, TimePoint now);
  // Ends a claimed re-registration: a failure pauses the workspace for 60 s
  // from completedAt; a success frees it and absorbs every removal seen
  // before completedAt. Takes runtimeGoneMu.
  void recordRegisterCompletion(const std::string& workspaceID, TimePoint completedAt, const Error& err);
  // Full registration of the workspace under its register lock, merge,
  // deregistration of what was dropped, watcher notified, orphans recovered
  // per registered id. Errors: the registration's own, unchanged ("register
  // runtimes: …", "no agent runtimes could be registered"); "workspace ID no
  // longer tracked".
  Status reregisterWorkspaceAfterRuntimeGone(const Context& ctx, const std::string& workspaceID);
  // The workspace is watched and has no runtime ids. Takes mu.
  bool workspaceNeedsRuntimeRecovery(const std::string& workspaceID) const;

  // ---- registration of one workspace (runtime/registration.cpp) ----
  // Every register form runs while the caller holds the workspace's register
  // lock; mu is taken only inside the helpers, never across the call. A
  // failed call changes no tracked state: merging is the caller's step.

  // A detection pass, then the full form with its records. retainedProviders
  // holds the pass's failures and each verdict's provider with its reason,
  // on failure too.
  workspaceRegistration registerRuntimesForWorkspaceLocked(const Context& ctx, const std::string& workspaceID);
  // The full form: copies of records, then the workspace's custom runtime
  // profiles (appendProfileRuntimes). Errors: errNoAgentRuntimesRegistered
  // when there is neither a record nor a failed profile (nothing is sent);
  // "register runtimes: …" for a failed call (an answer that does not decode
  // included); "register runtimes: empty response" for an answer without
  // runtimes, unless failed profiles were sent. On success the records sent
  // are noted with recordBuiltinVersionsSent.
  workspaceRegistration registerRuntimesForWorkspaceBatchLocked(const Context& ctx, const std::string& workspaceID,
                                                                const std::vector<runtimeRecord>& records);
  // The built-in form: only copies of records, and "failed_profiles" [].
  // Errors: errNoAgentRuntimesRegistered for no records; "register builtin
  // runtimes: …" and "register builtin runtimes: empty response".
  Result<RegisterResponse> registerBuiltinRuntimesForWorkspaceLocked(const Context& ctx,
                                                                     const std::string& workspaceID,
                                                                     const std::vector<runtimeRecord>& records);
  // ---- custom runtime profiles (runtime/runtime_profiles.cpp) ----

  // Fetches the workspace's runtime profiles and appends one record per
  // profile it can launch to records ("profile_id" set); a profile it
  // cannot launch becomes a failed-profile record (profile_id,
  // command_name, reason) in failed, one without command name or protocol
  // family only a warning. Every profile is offered whatever its enabled
  // and visibility say. Returns the signature of every fetched profile, or
  // "" when the fetch failed (then nothing is appended). Never fails.
  // Server-given commands and arguments are only ever argument vectors.
  std::string appendProfileRuntimes(const Context& ctx, const std::string& workspaceID,
                                    std::vector<runtimeRecord>& records,
                                    std::vector<std::map<std::string, std::string>>& failed);
  // Stores the launch of a profile's runtime (a copy of fixedArgs, as the
  // server sent them); nothing for an empty profile id or path. Takes mu.
  void recordProfileLaunch(const std::string& profileID, const std::string& path, const std::string& version,
                           const std::vector<std::string>& fixedArgs);
  // The launch of a runtime registered from a profile: nullopt for an empty
  // id, a runtime the index lacks, a built-in runtime, or a profile without
  // a recorded launch path. Takes mu; returns copies.
  std::optional<profileLaunchSpec> customProfileLaunchForRuntime(const std::string& runtimeID) const;
  // Fetches the profiles (30 s limit) and, when the workspace is watched and
  // its stored signature differs, re-registers it under its register lock
  // (applyProfileDriftRegistration, with ctx itself). Errors: the fetch's,
  // "get runtime profiles: …"; the re-registration's.
  Status refreshWorkspaceRuntimeProfiles(const Context& ctx, const std::string& workspaceID);
  // Call with the workspace's register lock held. Full registration, merge,
  // watcher notified, dropped ids deregistered (cause "profile drift"); with
  // nothing to register, convergeWorkspaceRuntimesToZero. Errors: the
  // registration's; "workspace ID no longer tracked".
  Status applyProfileDriftRegistration(const Context& ctx, const std::string& workspaceID);
  // Drops the workspace's runtimes except the built-in runtimes of the
  // skipped providers, locally (under mu) and then on the server; stores a
  // non-empty signature; notifies the watcher. Nothing for an unwatched
  // workspace. Always succeeds (server failures are logged).
  Status convergeWorkspaceRuntimesToZero(const Context& ctx, const std::string& workspaceID,
                                         const std::string& signature,
                                         const std::map<std::string, std::string>& skippedProviders);

  // ---- heartbeats and pending-work hints (heartbeat.cpp) ----

  // The heartbeat supervisor, and the thread of the duty loop (duties):
  // one heartbeat duty per runtime of allRuntimeIDs, reconciled at start
  // and on every runtime-set change (the duties of runtimes that left are
  // removed and their contexts cancelled). A runtime's duty ticks after a
  // first delay drawn from [0, interval), then once per interval (15 s when
  // cfg.HeartbeatInterval is not positive) on clock; the idle connections
  // of the client are closed once per streak of transient failures, at its
  // second. Returns once ctx ends, after every running duty has returned,
  // with every heartbeat context cancelled and the set unsubscribed.
  void heartbeatLoop(const Context& ctx);
  // One heartbeat unless the websocket recently acknowledged the runtime.
  // True only for a transient failure (isTransientError) while ctx lives. A
  // 404 "runtime not found" or an acknowledgement with runtime_gone queues
  // handleRuntimeGone (queueRuntimeGone); other acknowledgements go to
  // handleHeartbeatActions with ctx.
  bool runHeartbeatTick(const Context& ctx, const std::string& runtimeID);
  // Queues the handler of each action of ack on runtimeActionWork, with
  // ctx, and returns without waiting: the update always, the others only for
  // a runtime findRuntime knows; an imports list supersedes the single
  // import. A model list, local-skill list or import whose request is still
  // queued or running is not queued again (queueRuntimeAction). An action
  // the queue refuses (no thread at all) is dropped with a warning ("heartbeat
  // action not started; the server asks again"): the server lists it again
  // in its next answer. A null ack does nothing.
  void handleHeartbeatActions(const Context& ctx, const std::string& runtimeID,
                              const DaemonHeartbeatAckPayload* ack);
  // Queues handler on runtimeActionWork unless the request (kind, runtime,
  // request id) is queued or running already; see handleHeartbeatActions.
  void queueRuntimeAction(const std::string& kind, const std::string& runtimeID, const std::string& requestID,
                          std::function<void()> handler);
  // Queues handleRuntimeGone on wakeupWork. Refused (no thread at all), it
  // is left for the next notice, which every later heartbeat of the runtime
  // brings, with a warning ("runtime gone handling not started; left for
  // the next notice").
  void queueRuntimeGone(const std::string& runtimeID);
  // Answers a "pending work" hint with an immediate heartbeat (15 s limit
  // from rootCtx) and dispatches its actions with rootCtx. Unknown runtimes
  // and hints while one for the runtime is in flight are dropped silently;
  // hints within 1 s of the last served one are logged as throttled. Blocks
  // until the heartbeat is answered; callers run it on a thread of its own.
  void handlePendingWorkHint(const std::string& runtimeID, const std::string& kind);
  // The first delay of a runtime worker for an interval; empty: a uniform
  // draw from [0, interval). Set before heartbeatLoop starts (tests).
  std::function<Duration(Duration interval)> heartbeatFirstDelay;

  // The server-requested actions, each run on runtimeActionWork by
  // handleHeartbeatActions with the acknowledgement's context. The update
  // is server_update.cpp's (see below). The
  // model list and the local-skill actions always end in a posted result
  // (completed or failed) or in a logged give-up of its delivery
  // (reportRuntimeResultWithRetry). Safe from any thread; requests share no
  // state, so two for the same runtime run independently.
  void handleUpdate(const Context& ctx, const std::string& runtimeID, const PendingUpdate& update);
  void handleModelList(const Context& ctx, const Runtime& runtime, const std::string& requestID);
  void handleLocalSkillList(const Context& ctx, const Runtime& runtime, const std::string& requestID);
  void handleLocalSkillImport(const Context& ctx, const Runtime& runtime, const std::string& requestID,
                              const std::string& skillKey);
  // Delivers one runtime action result: up to four calls of send, after
  // the delays of kRuntimeReportDelays on the daemon's clock. Success ends
  // it; an answer from 400 to 499 (a requestError) ends it at once; any
  // other failure is retried; after the fourth the result is dropped.
  // Every end but a first-attempt success is logged with kind, runtime id
  // and request id. Cancelling ctx during a wait abandons the delivery.
  void reportRuntimeResultWithRetry(const Context& ctx, const std::string& kind, const std::string& runtimeID,
                                    const std::string& requestID, const std::function<Status(const Context&)>& send);

  // ---- server-requested update (server_update.cpp) ----
  // handleUpdate answers one "pending_update": refused when cfg.LaunchedBy
  // is exactly "desktop"; deferred ("failed" with the deferral text) when
  // another update holds `updating` or agent work is active or starting;
  // otherwise, holding `updating` and the claim barrier, it delivers
  // "running" (to its end or give-up) before runUpdateFn starts, then
  // "failed" with the error's text (both given back) or "completed" with
  // "Updated to <target>" and triggerRestart: when a restart is scheduled
  // the flag and the barrier stay held until the process ends (the daemon
  // is stopping and must not claim), otherwise both are given back. An
  // update that fails once ctx has ended (a stop cut it short) is reported
  // "failed" with "update interrupted because the daemon is stopping: " and
  // the error's text, on a context detached from ctx and limited to
  // kStoppedUpdateReportLimit. A final state ("completed" or "failed")
  // whose delivery ends undelivered and unrefused once ctx has ended (the
  // daemon stops) is kept in updateReports for the next start.
  // handleHeartbeatActions counts each run in serverUpdates, which Run
  // waits for on its way out.

  // How tryBeginServerUpdate ended.
  enum class serverUpdateBegin {
    begun,        // the caller now holds `updating` and the claim barrier
    otherUpdate,  // `updating` was held already; nothing changed
    busy,         // a task is active or starting; nothing is held
  };
  // Takes `updating` by compare-and-swap, then (under claimMu) refuses at
  // once when the barrier is set or a task is active, else sets the
  // barrier; then, at once and every 10 ms on clock (no lock held while
  // waiting), waits until no claim is in flight: a task that became active
  // meanwhile opens the barrier again and ends it busy, as does ctx ending.
  serverUpdateBegin tryBeginServerUpdate(const Context& ctx);
  // Delivers one update state: up to four calls of send after the waits of
  // kUpdateReportDelays on clock, with the "CLI update report …" records
  // (runtime_id, update_id). An answer from 400 to 499 is final.
  resultDeliveryEnd reportUpdateResultWithRetry(const Context& ctx, const std::string& runtimeID,
                                                const std::string& updateID,
                                                const std::function<Status(const Context&)>& send);
  // Keeps a final update state whose delivery a stop cut short; a failure
  // to keep it is logged.
  void keepUpdateReport(const std::string& runtimeID, const std::string& updateID, const nlohmann::json& result);
  // Delivers the update states kept by an earlier run, one after another,
  // as reportUpdateResultWithRetry does, each removed once delivered or
  // refused; one that a stop cuts short again stays for the next start.
  void replayKeptUpdateReports(const Context& ctx, std::vector<support::keptUpdateReport> kept);

  // ---- task wakeup websocket (task_wakeup_connection.cpp) ----

  // Keeps one wakeup connection open with the ids of every registered
  // runtime, reconnecting after a jittered backoff (1 s doubling to 30 s,
  // back to 1 s after a connection that lived 10 s, and at once when the
  // runtime set changed). Returns when ctx ends.
  void taskWakeupLoop(const Context& ctx, std::shared_ptr<Chan<taskWakeup>> wakeups);
  // One connection: its lifetime (zero when it never opened) and the error
  // that ended it (errRuntimeSetChanged when changes fired). Joins every
  // thread it started before returning.
  std::pair<Duration, Error> runTaskWakeupConnection(const Context& ctx, const std::vector<std::string>& runtimeIDs,
                                                     const std::shared_ptr<Chan<taskWakeup>>& wakeups,
                                                     wakeupQueue& changes);
  // One text message read from the wakeup connection: decoded and acted on
  // (a wakeup into wakeups when non-null, a pending-work or profile hint, an
  // acknowledgement for the connection numbered generation, an RPC answer, a
  // workspace or supplement signal). Invalid messages are logged and
  // dropped; unknown types ignored. Called from the connection's reader only.
  void dispatchTaskWakeupMessage(std::string_view text, const std::shared_ptr<Chan<taskWakeup>>& wakeups,
                                 uint64_t generation);
  // An acknowledgement that arrived over the websocket: runtime_gone starts
  // handleRuntimeGone (nothing recorded); otherwise the time is recorded
  // and the actions dispatched with ctx.
  void handleWSHeartbeatAckForConnection(const Context& ctx, const DaemonHeartbeatAckPayload& ack,
                                         uint64_t generation);
  // A claim cycle: over the websocket while "rpc-v1" is confirmed, else the
  // HTTP batch route, or the per-runtime route after that answered 404
  // (until the next connection). A websocket claim that was written and
  // then lost holds every claim back for 7 s; the first claim after that
  // goes over HTTP. Errors: the HTTP claim's.
  Result<claimTasksResult> claimTasksWSFirst(const Context& ctx, const std::string& daemonID,
                                             const std::vector<std::string>& runtimeIDs, int64_t maxTasks);
  // The answer of a websocket claim that came after the claim gave up (the
  // hold-off above still runs its course, so no task is claimed twice).
  // Queued for the running claim loop, which it pokes (takeLateClaimAnswers);
  // with no claim loop running its tasks are failed back at once, on a
  // thread of its own counted in lateClaimReports, which Run's way out
  // waits for (waitForLateClaimReports). Once that wait has begun nothing
  // more can be reported: each task the answer names is logged instead
  // ("task of a late ws claim answer left dispatched: the daemon is exiting",
  // warn, "task" and "runtime_id"), on the caller's thread. Never blocks
  // (an answer is decoded, nothing waited for); safe from any thread.
  void acceptLateClaimAnswer(wsRPCResponse resp);
  // Run's way out, once the task wakeup connection is down: from now on
  // late claim answers are only logged (acceptLateClaimAnswer), and the
  // fail reports already started for them are waited for, at most
  // kInFlightShutdownWait on clock ("timed out waiting for the fail reports
  // of late ws claim answers", warn, with "reports"; with a report store the
  // reports stay queued on disk for the replay). True when they all ended.
  // Call once, from Run's thread.
  bool waitForLateClaimReports();
  // Refreshes the workspace's runtime profiles under rootCtx; failures are
  // logged at debug level. An empty workspace id does nothing.
  void handleRuntimeProfilesChanged(const std::string& workspaceID, const std::string& runtimeProfileID);
  // Queues handleRuntimeProfilesChanged on wakeupWork, coalesced per
  // workspace: a change while the workspace's refresh waits in the queue
  // joins it; one while it runs makes it run once more afterwards. So a
  // burst of frames costs at most one refresh running and one due. Refused
  // (no thread at all), the change is left for the next frame or the next
  // profile re-read of the workspace sync, with a warning ("runtime profile
  // refresh not started: no thread; …"). Never blocks.
  void queueRuntimeProfilesRefresh(const std::string& workspaceID, const std::string& runtimeProfileID);
  // Limits of the wakeup connection; tests shorten them. Set before
  // taskWakeupLoop starts.
  Duration wsHandshakeLimit{std::chrono::seconds(10)};
  Duration wsReadDeadline{std::chrono::seconds(60)};
  Duration wsWriteLimit{std::chrono::seconds(10)};

  // ---- workspace sync (workspace_sync.cpp) ----

  // One pass under the pass lock (reloading): lists the workspaces (15 s
  // limit), registers every new one (one detection per pass, shared), drops
  // vanished ones, and with refreshProfiles re-reads the profiles of
  // watched ones. Errors: "list workspaces: …" (nothing changed); a pass
  // after which no runtime is registered anywhere, while the server listed
  // workspaces and none was registered now: errFailedToRegisterRuntimes
  // wrapped as "… for any of the N workspace(s)".
  Status syncWorkspacesFromAPI(const Context& ctx, bool refreshProfiles);
  // The background worker: a pass at each jittered timer (base interval,
  // doubled per failed pass up to the cap), on a workspace-change signal
  // and on a reconcile broadcast (only that one refreshes profiles).
  // Returns when ctx ends, with its timer stopped.
  void workspaceSyncLoop(const Context& ctx);
  // 30 s with no runtime registered; else 300 s on the older workspace
  // listing; else 1800 s.
  Duration workspaceSyncBaseInterval();
  // What a pass found when it registered a new workspace.
  struct newWorkspaceCommit {
    std::vector<std::string> runtimeIDs;
    std::vector<std::string> revived;
    std::optional<std::map<std::string, RuntimeOfflineReason>> revivedReasons;
  };
  // Stores a new workspaceState for a first registration (replacing any
  // earlier one) and indexes its runtimes; runtimes of demoted providers
  // the server revived are left out and listed with their reasons. Takes mu.
  newWorkspaceCommit commitNewWorkspace(const std::string& workspaceID, const RegisterResponse& resp,
                                        const std::string& profileSetSig,
                                        const std::vector<runtimeRecord>& detected);
  // A copy of the runtime's record from the index, or nullopt when it is
  // not registered. Takes mu.
  std::optional<Runtime> findRuntime(const std::string& runtimeID) const;

  // ---- agent discovery steps (runtime/discovery_steps.cpp) ----
  // One unit of a discovery parent's work, run by that parent under the
  // workspace's register lock. Each returns success whatever the server
  // said (failures are logged), so the parent goes on with the next
  // workspace. changed is the parent's flag: set when the server registered
  // a runtime; the parent reads it after all its steps.

  // Registers records (every record of the parent's pass) in the built-in
  // form after an agent program's version changed, merges the answer and
  // takes revived runtimes offline again.
  Status versionRefreshStep(const Context& ctx, const std::string& workspaceID,
                            const std::vector<runtimeRecord>& records, bool& changed);
  // The same for a workspace that lacks runtimes of newly usable providers.
  Status newlyAvailableStep(const Context& ctx, const registrationTarget& target,
                            const std::vector<runtimeRecord>& records, bool& changed);
  // Deregisters the workspace's demoted runtimes (already removed from the
  // tracked state by the parent) with their offline reasons and the cause
  // "agent CLI unusable".
  Status demotionStep(const Context& ctx, const std::string& workspaceID, const std::vector<std::string>& runtimeIDs,
                      const std::map<std::string, RuntimeOfflineReason>& reasons);
  // After the automatic DAZ profile install failed: the workspace's waits
  // whose runtimes are still untracked are deregistered with their reason,
  // installing false and the hand-install detail.
  Status installWaitWithdrawalStep(const Context& ctx, const std::string& workspaceID,
                                   const std::vector<dazInstallWait>& waits);

  // ---- agent discovery worker (runtime/discovery_steps.cpp) ----
  // The worker keeps the runtimes in line with the agent programs the
  // machine offers while the daemon runs. Its parents run on the worker's
  // thread, one at a time; each takes mu only for short reads and changes,
  // never across a detection pass or a server call, and a workspace's
  // register lock only around that workspace's step.

  // The worker: a convergence every kAgentConvergeInterval and on each
  // signal of agentDiscoveryKick (forced), a version refresh every
  // kAgentVersionInterval. A convergence tick is forced while a DAZ runtime
  // is registered without its profile, and on the first tick that sees a
  // profile without a runtime. Returns when ctx ends, tickers stopped.
  void agentDiscoveryLoop(const Context& ctx);
  // One convergence at now: the agent scan (refreshAgentAvailability);
  // with nothing missing and no force only the backoff resets; otherwise,
  // unless a new program was found, force is set or now is before
  // nextAttempt, a convergeRuntimeRegistrations. After it the backoff
  // doubles (from kAgentBackoffBase, at most kAgentBackoffCap) while the
  // number of missing providers did not fall, else it becomes 0;
  // nextAttempt = now + backoff. Backoff and nextAttempt are the caller's.
  void convergeAgentRuntimes(const Context& ctx, Duration& backoff, TimePoint& nextAttempt, TimePoint now,
                             bool force);
  // Runs the agent-table slot and publishes a new table holding the old
  // entries plus those of providers the table lacked (a provider already in
  // the table keeps its entry). Returns the added providers, sorted; empty
  // when none (nothing published).
  std::vector<std::string> refreshAgentAvailability();
  // Providers of the agent table that some watched workspace has no
  // built-in runtime of, sorted; empty without agents or workspaces.
  // Takes mu.
  std::vector<std::string> providersMissingRuntimes() const;
  // A detection pass; a "daz" verdict is demoted at once (other verdicts
  // wait for the version refresh); every workspace lacking a built-in
  // runtime of a usable provider gets the pass's records registered
  // (newlyAvailableStep, by workspace id); the watcher is notified once
  // when some runtime was added.
  void convergeRuntimeRegistrations(const Context& ctx);
  // Nothing before any agent version was recorded. Otherwise a detection
  // pass, every verdict demoted, and each workspace whose recorded
  // built-in version of some provider differs from the detected one
  // re-registered (versionRefreshStep). A provider with no recorded
  // version in a workspace never counts there.
  void refreshAgentVersions(const Context& ctx);
  // Takes the built-in runtimes of the verdicts' providers offline: under
  // the claim barrier (refused: logs "defer runtime demotion: task or claim
  // in flight" and changes nothing), drops them from their workspace, the
  // index and builtinVersions, writes one demotion record per verdict
  // provider (one new demotionSeq per call), keeps DAZ install waits for
  // reasons marked installing, then deregisters per workspace in ascending
  // id order (demotionStep) and notifies the watcher. Runtimes of custom
  // profiles stay. The barrier is released on every way out.
  void demoteUnusableRuntimes(const Context& ctx, const std::map<std::string, runtimeVerdict>& verdicts);
  // Empties dazInstallWaits and hands each workspace's waits, in ascending
  // id order, to installWaitWithdrawalStep under its register lock. Called
  // when the automatic DAZ profile install failed.
  void withdrawDazInstallWait(const Context& ctx);
  // Some watched workspace has an indexed built-in runtime of provider
  // "daz". Takes mu.
  bool dazRuntimeRegistered() const;
  // "runtime-without-profile", "profile-without-runtime" (only when the
  // agent table has "daz") or "".
  std::string dazRuntimeProfileMismatch() const;
  // A copy of the skipped agents; nullopt when there are none. Takes
  // skippedAgentsMu shared.
  std::optional<std::map<std::string, std::string>> skippedAgentsSnapshot() const;

  // The claim barrier: trySetClaimBarrier and releaseClaimBarrier (see
  // "claim barrier and restart" above).

  // Whether a probe failure of this kind has lasted kCondemnedGrace for the
  // provider; the first sighting is recorded and answers false. Takes mu.
  bool confirmCondemned(int kind, const std::string& provider, TimePoint now);
  // Forgets every kind of condemnation of the provider. Takes mu.
  void clearCondemned(const std::string& provider);
  uint64_t demotionSeqSnapshot() const;
  // Lifts the demotions of usable providers whose verdict is not newer
  // than the probe round that started at seq. Takes mu.
  void clearProviderDemotions(const std::vector<std::string>& providers, uint64_t seq);

  // ---- runtime detection (runtime/detection.cpp) ----

  // One detection pass over the agent table in force (agents()): every row
  // probed, at most kMaxParallelProbes at once, and all of them awaited.
  // A usable probe clears the provider's condemnation; a below-minimum
  // version is a verdict at once; a not-executable program or a missing DAZ
  // profile becomes one only once confirmCondemned reports the same failure
  // for kCondemnedGrace; every other failure is a failure. Then
  // setSkippedAgents with every failure's and verdict's reason, and
  // clearProviderDemotions for the usable providers with the demotion
  // sequence taken before the first probe. Never fails; blocks until every
  // probe ended (each is bounded by its own limits). Takes no daemon lock
  // across a probe. Safe from any thread; passes may overlap.
  detectionResult detectBuiltinRuntimes(const Context& ctx);
  // Probes one program: at most two attempts, the second only after a
  // failure faster than probeFastFailWindow and a probeRetryDelay wait on
  // clock (cancellation ends the wait and the probing). A below-minimum
  // version is final. Records the version found (setAgentVersion,
  // refreshHealedVersion); an empty version reads as the last known one.
  probeResult probeBuiltinRuntime(const Context& ctx, const std::string& provider, const AgentEntry& entry);
  // Replaces the skipped-agents table /health reports. Takes skippedAgentsMu.
  void setSkippedAgents(std::map<std::string, std::string> skipped);
  // Starts the automatic install of the DAZ runtime profile for the daz
  // program at path (runtime/daz_provision.cpp); true when this call started
  // it. False without bundle candidates and for every call after the first
  // that had some: one attempt per process (dazProvisionTaken). An install
  // whose thread cannot be made is no attempt: false, with a warning, and the
  // next call tries again. The install runs on its own thread under
  // daemonLifecycleCtx, with dazInstallInFlight set from before this call
  // returns until it ends; a failure withdraws the install waits
  // (withdrawDazInstallWait), a success calls registerAfterDazProfileInstall.
  // Safe from any thread.
  bool startDazProfileProvision(const std::string& path);
  // After the profile got installed: with no tracked workspace one workspace
  // sync pass (failure logged), else a signal on agentDiscoveryKick (dropped
  // when one is pending). Never blocks on the discovery worker.
  void registerAfterDazProfileInstall(const Context& ctx);

  // ---- agent versions and launch-path healing (path_heal.cpp) ----
  // Pins live in resolvedPaths (resolvedPathsMu), versions in agentVersions
  // (versionsMu); the two locks are never held together and no lock is
  // held while an agent program runs. All safe from any thread.

  // Records a detected version; an empty one never replaces a known one.
  void setAgentVersion(const std::string& provider, const std::string& version);
  std::string agentVersion(const std::string& provider) const;
  // True once any provider has a record, even an empty one.
  bool hasDetectedAgentVersions() const;
  // Updates the version of the provider's pin when it is for path; never
  // pins. An empty version changes nothing.
  void refreshHealedVersion(const std::string& provider, const std::string& path, const std::string& version);
  // The entry to probe with: its path resolved to the canonical launch
  // path, the pin, or a re-found command. Never fails; what went wrong is
  // in the outcome (and logged).
  resolvedAgentEntry resolveAgentEntryWithHeal(const Context& ctx, const std::string& provider,
                                               const AgentEntry& entry);
  // The entry to launch. Errors: the BelowMinimumError itself when the new
  // program is too old; "resolve agent executable "PATH" for launch: …" for
  // any other failure.
  Result<resolvedAgentEntry> resolveAgentEntryForLaunch(const Context& ctx, const std::string& provider,
                                                        const AgentEntry& entry);
  launchTargetResult resolveAgentLaunchTarget(const Context& ctx, const std::string& provider,
                                              const std::string& launchPath, const AgentEntry& entry);
  healOutcome healAgentPath(const Context& ctx, const std::string& provider, const std::string& command);
  healOutcome adoptAgentPath(const Context& ctx, const std::string& provider, const std::string& command,
                             const std::string& newPath, const std::string& reason);

  // ---- fields, in the order the rest of the daemon knows them ----

  Config cfg;                                 // set once (New's own copy)
  std::shared_ptr<Client> client;             // set once
  std::shared_ptr<repoCacheBackend> repoCache;  // set once
  std::shared_ptr<SkillBundleCache> skillCache;  // set once
  Logger logger;                              // set once
  // The time source of the daemon's own timing rules (acknowledgement
  // window, reconcile interval). Set once; the real clock outside tests.
  Clock* clock;

  // Durable terminal reports; null when no workspaces root is configured.
  std::shared_ptr<support::terminalReportStore> terminalReports;  // set once
  // Update states kept for the next start; null when no workspaces root is
  // configured.
  std::shared_ptr<support::updateReportStore> updateReports;  // set once
  // Replaces the sending of a terminal report when set; empty in a
  // running daemon. Set once.
  std::function<Status(const Context&, const std::vector<Duration>& retryDelays, const task::terminalTaskReport&)>
      terminalReportSend;
  // Replaces agent::ResolveBackend in launchTaskRun when set (tests give
  // a scripted backend); empty in a running daemon. Set once.
  std::function<Result<std::unique_ptr<agent::Backend>>(std::string_view provider, agent::Config config)>
      resolveBackend;
  // Told of every release a task run gives back on its way out, in order
  // (task::taskRunReleases); empty in a running daemon. Set once, before
  // any run; called on the runs' threads.
  task::taskRunReleaseObserver taskReleaseObserver;
  // Replaces the POST of one batch of task messages when set (tests and the
  // drain benchmark use a sink); empty in a running daemon. Set once.
  std::function<Status(const Context&, const std::string& taskID, const std::vector<TaskMessageData>&)>
      taskMessagesSend;
  // The workers of agent runs that may outlive executeAndDrain (drain,
  // session pin, watchdog); Wait on it to see them all ended.
  WaitGroup agentRunWorkers;
  std::shared_ptr<wakeupQueue> terminalReportWakeup;  // capacity 1; wakes the replay worker
  std::function<TimePoint()> terminalReportNow;       // set once; the wall clock
  std::mutex terminalReportMu;
  std::set<std::string> terminalReportFlight;  // under terminalReportMu: reports being delivered now
  // A report the live delivery could not queue, until it is delivered.
  struct unkeptTerminalReport {
    task::terminalTaskReport report;
    Error keepErr;      // why it could not be queued
    Error deliveryErr;  // the latest failed attempt's answer; none before the first
    bool kept = false;  // queued by the way out after all
  };
  std::map<std::string, unkeptTerminalReport> unkeptTerminalReports;  // under terminalReportMu, by task id

  // The main lock. Never held across a server call, an agent run or a wait.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<workspaceState>> workspaces;  // under mu
  std::map<std::string, Runtime> runtimeIndex;                        // under mu: every hosted runtime
  std::map<std::string, profileLaunchSpec> profileLaunchSpecs;        // under mu
  // Held by a workspace sync for its whole run, so two syncs never overlap.
  std::mutex reloading;
  std::shared_ptr<runtimeSetWatcher> runtimeSet;  // its own lock
  // Periodic duties (heartbeats, token renewal) share heartbeatLoop's
  // thread instead of sleeping on threads of their own.
  std::shared_ptr<dutyLoop> duties;  // its own lock
  std::optional<Context> lifecycleCtx;            // under mu; see daemonLifecycleCtx
  std::atomic<bool> dazInstallInFlight{false};
  std::vector<dazInstallWait> dazInstallWaits;  // under mu
  std::atomic<bool> dazProvisionTaken{false};  // the one install attempt is under way or made
  std::shared_ptr<wakeupQueue> agentDiscoveryKick;  // capacity 1

  mutable std::shared_mutex versionsMu;  // never together with resolvedPathsMu
  std::map<std::string, std::string> agentVersions;  // under versionsMu: provider to version

  registerLockMap registerSerial;  // its own lock; taken before mu

  // The current agent table. A published table is never changed: writers
  // build a new one and swap the reference (publishAgents), readers load
  // it once (agents) and read it without a lock.
  AtomicSharedPtr<const AgentTable> agentsAvailable;

  mutable std::shared_mutex skippedAgentsMu;
  std::map<std::string, std::string> skippedAgents;  // under skippedAgentsMu: provider to reason

  std::map<std::string, demotionRecord> demotedProviders;  // under mu
  std::map<std::string, TimePoint> condemnedSince;         // under mu
  uint64_t demotionSeq = 0;                                // under mu

  mutable std::shared_mutex resolvedPathsMu;  // never together with versionsMu
  std::map<std::string, healedAgent> resolvedPaths;  // under resolvedPathsMu
  SingleFlight<std::string, healOutcome> healGroup;

  mutable std::shared_mutex wsHBMu;  // only after mu was released
  std::map<std::string, TimePoint> wsHBLastAck;  // under wsHBMu

  std::shared_ptr<reconcileBroadcaster> reconcile;         // its own lock
  std::shared_ptr<workspaceChangeSignal> workspaceChanges;  // capacity-1 signal
  std::shared_ptr<wsRPCClient> wsRPC;  // set once; its own lock
  std::atomic<bool> batchClaimUnsupported{false};
  std::atomic<int64_t> wsClaimHTTPFallbackAfter{0};  // Unix nanoseconds; 0: none
  std::mutex lateClaimMu;
  std::shared_ptr<wakeupQueue> lateClaimPokes;  // under lateClaimMu: the running claim loop's; null when none
  std::vector<wsRPCResponse> lateClaimAnswers;  // under lateClaimMu
  // The fail reports of late claim answers that came with no claim loop
  // running; counted under lateClaimMu, so that none is added once
  // lateClaimReportsClosed is set.
  std::shared_ptr<WaitGroup> lateClaimReports = std::make_shared<WaitGroup>();
  bool lateClaimReportsClosed = false;  // under lateClaimMu: set by waitForLateClaimReports

  std::mutex runtimeGoneMu;
  std::set<std::string> runtimeGoneInflight;                  // under runtimeGoneMu
  std::map<std::string, TimePoint> reregisterNextAttempt;      // under runtimeGoneMu
  std::map<std::string, TimePoint> reregisterLastCompletedAt;  // under runtimeGoneMu

  std::mutex pendingWorkMu;
  std::set<std::string> pendingWorkInflight;             // under pendingWorkMu
  std::map<std::string, TimePoint> pendingWorkLastRun;  // under pendingWorkMu

  // How the daemon makes the threads of the wakeup connection and of the
  // work queues below; tests count or refuse them. Set before first use.
  ThreadStarter threadStarter = StartThread;
  // What the server asks for in numbers (the actions of heartbeat answers,
  // wakeup messages) runs on a few threads, the rest waiting its turn: no
  // answer or burst of frames makes a thread per item. The queues call
  // threadStarter, which lives as long as any caller of Submit.
  static constexpr size_t kServerWorkThreads = 4;
  // Model lists, local skills and imports, updates.
  WorkQueue runtimeActionWork{kServerWorkThreads,
                              [this](std::function<void()> fn) { return threadStarter(std::move(fn)); }};
  // Pending-work hints, runtime-gone handling, runtime profile refreshes.
  WorkQueue wakeupWork{kServerWorkThreads, [this](std::function<void()> fn) { return threadStarter(std::move(fn)); }};
  // A runtime profile refresh queued or running for a workspace; again: one
  // more asked for while it runs (never more than one waits).
  struct profileRefresh {
    bool running = false;
    bool again = false;
  };
  std::mutex serverWorkMu;
  // "kind runtime request" of each action queued or running: the server
  // repeats a pending request in every answer until its result is in.
  std::set<std::string> runtimeActionsQueued;               // under serverWorkMu
  std::map<std::string, profileRefresh> profileRefreshes;  // by workspace id; under serverWorkMu

  CancelFunc cancelFunc;  // set once by Run
  Context rootCtx;        // set once by Run
  Context stopCtx;        // the context given to Run; set once by Run

  mutable std::mutex restartMu;
  std::string restartBinary;  // under restartMu
  bool stopRequested = false;  // under restartMu

  Once brewTargetOnce;
  bool brewInstall = false;  // written inside brewTargetOnce
  std::string brewTarget;    // written inside brewTargetOnce

  // The counters and flags /health and the workers read without mu.
  std::atomic<bool> updating{false};
  std::atomic<int64_t> activeTasks{0};
  std::atomic<int64_t> runningTasks{0};
  std::atomic<int64_t> resourceWaitTasks{0};
  std::atomic<bool> ready{false};
  AtomicSharedPtr<const std::string> reloadPendingReason;

  // The claim barrier; set before mu is taken.
  std::mutex claimMu;
  bool pauseClaims = false;    // under claimMu
  int64_t claimsInFlight = 0;  // under claimMu

  // Environment roots in use by tasks, and those garbage collection
  // reserved for deletion; activeEnvRootsCond waits on activeEnvRootsMu.
  std::mutex activeEnvRootsMu;
  std::condition_variable activeEnvRootsCond;
  std::map<std::string, int64_t> activeEnvRoots;  // under activeEnvRootsMu: path to use count
  std::set<std::string> deletingEnvRoots;          // under activeEnvRootsMu
  // The same for per-profile session and memory stores.
  std::mutex activeStoresMu;
  std::condition_variable activeStoresCond;
  std::map<std::string, int64_t> activeStores;  // under activeStoresMu
  std::set<std::string> deletingStores;         // under activeStoresMu

  // ---- workspace repositories (workspace_repos.cpp) ----
  // Mirrors repos (URL only) for workspaceID through the cache's
  // SyncContext, bound to ctx. Records the error text for the next
  // readiness check (cleared on success) and logs "repo cache sync failed";
  // never fails its caller. Does nothing without a repository cache. Takes
  // mu only to record the outcome, never across the cache call.
  void syncWorkspaceReposContext(const Context& ctx, const std::string& workspaceID,
                                 const std::vector<RepoData>& repos);
  // syncWorkspaceReposContext without deadline or cancellation.
  void syncWorkspaceRepos(const std::string& workspaceID, const std::vector<RepoData>& repos);
  // syncWorkspaceReposContext on a thread of its own, bound to the run
  // context (daemonLifecycleCtx) and counted in bgSyncs, so that a stop kills
  // its git commands and Run waits for it before it returns. Returns at once.
  // A repository whose mirror another background sync is queued for or
  // working on is left out (a debug line says so), and nothing starts when
  // none is left: tasks that bring a repository while its clone hangs on
  // its server do not each queue one more sync behind the clone's lock.
  void startWorkspaceRepoSync(const std::string& workspaceID, std::vector<RepoData> repos);
  // Records the last mirror sync's error text of a tracked workspace (empty
  // clears); an untracked workspace is left alone. Takes mu.
  void setWorkspaceRepoSyncError(const std::string& workspaceID, const std::string& text);
  // The recorded text; empty when none or when the workspace is untracked.
  // Takes mu.
  std::string workspaceLastRepoSyncErr(const std::string& workspaceID);

  // Adds task repositories to a tracked workspace: URLs trimmed (empty ones
  // skipped), the first ref of a URL per task kept; URLs new to the
  // workspace or without a mirror are synced in the background
  // (startWorkspaceRepoSync) without the caller waiting. Takes mu, never
  // across a cache call.
  void registerTaskRepos(const std::string& workspaceID, const std::string& taskID,
                         const std::vector<RepoData>& repos);
  // The ref the task's own list gave for url (trimmed), else empty.
  std::string taskRepoDefaultRef(const std::string& workspaceID, const std::string& taskID,
                                 const std::string& url);
  // Forgets a finished task's refs; its URLs stay tracked.
  void clearTaskRepoRefs(const std::string& workspaceID, const std::string& taskID);
  // The workspace is tracked and url is in its allowed or task URLs.
  bool workspaceRepoAllowed(const std::string& workspaceID, const std::string& url);
  // Some tracked URL of some tracked workspace maps to exactly barePath.
  // False without a cache or for an empty path. BarePath is a pure path
  // computation, so this is the one place it runs under mu.
  bool repoBarePathIsLive(const std::string& barePath);
  // Fetches the workspace's repository list (30 s limit) and, when the
  // workspace is tracked, replaces its version, allowed URLs and settings.
  // A fetch error is returned unchanged and changes nothing.
  Result<WorkspaceReposResponse> refreshWorkspaceRepos(const Context& ctx, const std::string& workspaceID);
  // Makes url's mirror ready for a checkout (see repo_checkout.cpp). A
  // mirror missing while a sync of it is under way in the cache is waited
  // for before the checkout syncs the workspace's list itself. Its waits
  // (refresh lock, sync under way, the sync's repository locks and git
  // work) end together at repoSyncWait on clock, the refresh of the list
  // aside (30 s of its own).
  // Errors: "repo cache not initialized"; "workspace is not watched by this
  // daemon: <id>"; the context's cause; "repo <url> is not ready after
  // <limit>: another checkout of this workspace is still making its
  // repositories ready"; "refresh workspace repos: ...";
  // errRepoNotConfigured(); "repo is configured but not synced: the clone of
  // <url> is still under way after <limit>"; "repo is configured but not
  // synced: the sync of <url> did not finish within <limit>"; "repo is
  // configured but not synced[: <text>]", the text being the recorded sync
  // error, else the failure of the sync waited for. URLs are masked.
  Status ensureRepoReady(const Context& ctx, const std::string& workspaceID, const std::string& url);
  // The same with the bound's deadline (on clock) given by the caller: the
  // checkout route sets it once for readiness and the mirror's fetch
  // together.
  Status ensureRepoReady(const Context& ctx, const std::string& workspaceID, const std::string& url,
                         TimePoint deadline);
  // The bound of a checkout's waits for its repository: repoSyncWait, or
  // kRepoSyncWaitLimit (3 min) when that is 0.
  Duration repoCheckoutBound() const;
  // The co-authored-by flag from a workspace's settings: untracked, empty
  // or unparsable settings give true; "github_enabled": false gives false;
  // else "co_authored_by_enabled" when present; else true. Takes mu.
  bool workspaceCoAuthoredByEnabled(const std::string& workspaceID);

  // ---- co-authored-by state (co_authored_by_state.cpp) ----
  // Writes a tracked workspace's flag (from enabled) into the cache's state
  // file and mirror hooks, and into the hooks of its isolated checkouts
  // below the workspaces root. Failures are logged and skipped. Does nothing
  // without a cache offering the publisher operations. Takes the
  // workspace's coAuthorPublishMu, and mu only briefly.
  void publishCoAuthoredByState(const std::string& workspaceID,
                                const std::function<bool(const std::string&)>& enabled);
  // publishCoAuthoredByState for every tracked workspace in turn.
  void publishTrackedCoAuthoredByState();
  // Refreshes every tracked workspace's repositories and settings under its
  // repoRefreshMu within one 30 s limit; failures are logged at debug level.
  void refreshTrackedWorkspaceSettings(const Context& ctx);

  // ---- repository checkout route (repo_checkout.cpp) ----
  // Binds a running task's credential, replacing an earlier binding of the
  // same token. Takes repoCheckoutTasksMu exclusively.
  void registerActiveRepoCheckoutTask(const std::string& token, const std::string& workspaceID,
                                      const std::string& taskID, const std::string& agentID,
                                      const std::string& agentName, const std::string& workDir);
  void clearActiveRepoCheckoutTask(const std::string& token);
  enum class repoCheckoutVerdict { bound, missing, unbound };
  // The binding the request's "Bearer " credential names (exact case, one
  // space). Takes repoCheckoutTasksMu shared.
  std::pair<kelm::daemon::activeRepoCheckoutTask, repoCheckoutVerdict> activeRepoCheckoutTask(
      const net::ServerRequest& req) const;
  // The 401 text for a verdict other than bound.
  std::string repoCheckoutAuthErrorMessage(repoCheckoutVerdict verdict) const;
  // POST /repo/checkout; serveHealth mounts it behind the loopback guard.
  // The repository's readiness, its lock and its fetch share one bound
  // (repoCheckoutBound), counted from the command's first attempt: the
  // body's "elapsed_ms" says how long before this attempt that was. While
  // the bound lasts a busy repository answers 503 "repo-busy" (with
  // retry_busy); after it, a checkout that still cannot have the lock once
  // a short grace has passed gets the busy error as its last answer (500).
  net::Handler repoCheckoutHandler();

  mutable std::shared_mutex repoCheckoutTasksMu;
  std::map<std::string, kelm::daemon::activeRepoCheckoutTask> repoCheckoutTasks;  // under repoCheckoutTasksMu

  std::shared_ptr<support::LocalPathLocker> localPathLocks;  // its own lock
  // Background repository syncs (startWorkspaceRepoSync); Run waits for
  // them on its way out.
  WaitGroup bgSyncs;
  // The mirrors (bare paths) a background sync is queued for or working on.
  std::mutex bgRepoSyncsMu;
  std::set<std::string> bgRepoSyncPaths;  // under bgRepoSyncsMu
  // The background workers Run started; Run waits for them on its way out.
  WaitGroup runWorkers;
  // Server-requested updates in progress (handleUpdate); Run waits for them
  // on its way out, so that one a stop cut short reports its end.
  WaitGroup serverUpdates;

  std::shared_ptr<const task::taskRunner> runner;  // set once
  // Held while this daemon records its trees; opened by reapOrphanedTrees.
  std::shared_ptr<platform::LockFile> ownedTreeRecordLock;
  Duration cancelPollInterval{0};                  // set once
  Duration taskSlotWait{0};                        // set once
  support::taskSupplementSignals taskSupplementSignals;  // its own lock
  Duration taskSupplementPollInterval{0};                // set once
  Duration taskSupplementReadyInterval{0};               // set once
  Duration envRootBusyWait{0};                           // set once
  // The bound of a checkout's waits for its repository; 0: 3 min.
  Duration repoSyncWait{0};                              // set once
  std::function<Result<std::vector<std::string>>()> executionEnvironmentCommand;  // set once
  Duration taskPrepareTimeout{0};                                                 // set once
  Duration prepareLeaseRefresh{0};                                                // set once
  std::function<updateRunResult(const Context& ctx, const std::string& tag)> runUpdateFn;  // set once

 private:
  // tryRenewToken (token_renewal.cpp): one renewal under a 15 s limit,
  // every outcome logged, none returned; tests reach it through
  // scheduleTokenRenewal.
  void tryRenewToken(const Context& ctx);
};

// Builds the Daemon, in this order: copies cfg; derives the cache roots
// ("<WorkspacesRoot>/.repos" and "<WorkspacesRoot>/.skill-cache/v1", the
// relative ".repos" and ".skill-cache/v1" for a blank root); the server
// Client on cfg.ServerBaseURL with cfg.CLIVersion as its version; the
// repository and skill-bundle caches; the terminal-report store (none for a
// blank root); the empty tables, queues and locks; the reconcile
// broadcaster (1 s apart, on clock), the workspace-change signal; the
// task-pipeline durations; a published copy of cfg.Agents (an empty table
// when cfg has none, never an absent one); the preparation helper command,
// the runner and the update operation.
//
// Cannot fail and touches neither the disk nor the network. The clock is
// for tests; it must outlive the Daemon.
// The waits before the four delivery attempts of a runtime action result.
inline constexpr std::array<Duration, 4> kRuntimeReportDelays{Duration(0), std::chrono::milliseconds(500),
                                                              std::chrono::seconds(2), std::chrono::seconds(4)};

std::shared_ptr<Daemon> New(Config cfg, Logger log, Clock& clock = RealClock());

// The waits before the four delivery attempts of an update's state (a list
// of its own, equal in value to kRuntimeReportDelays).
inline constexpr std::array<Duration, 4> kUpdateReportDelays{Duration(0), std::chrono::milliseconds(500),
                                                             std::chrono::seconds(2), std::chrono::seconds(4)};
// The token renewal's period and each attempt's limit.
inline constexpr Duration kTokenRenewalInterval = std::chrono::hours(72);
inline constexpr Duration kTokenRenewalTimeout = std::chrono::seconds(15);
// The step of the server-requested update's wait for claims in flight.
inline constexpr Duration kServerUpdateClaimPoll = std::chrono::milliseconds(10);
// The limit of each download of the daemon's own update.
inline constexpr Duration kRunUpdateTimeout = std::chrono::seconds(120);
// How long Run waits on its way out for its background workers and
// repository syncs, all bound to the run context, to end; one that is still
// running then is left to the process's end (logged).
inline constexpr Duration kRunWorkersStopWait = std::chrono::seconds(5);
// How long the report of a server-requested update that a stop cut short
// may take: within kRunWorkersStopWait, which Run also waits for it.
inline constexpr Duration kStoppedUpdateReportLimit = std::chrono::seconds(3);
static_assert(kStoppedUpdateReportLimit < kRunWorkersStopWait);
// The auto-update worker's timings: the wait before its first checks, the
// update interval used when the configured one is not positive, the
// self-reload interval and the limit of one version probe of the
// executable on disk.
inline constexpr Duration kAutoUpdateFirstCheckDelay = std::chrono::seconds(120);
inline constexpr Duration kAutoUpdateDefaultInterval = std::chrono::hours(6);
inline constexpr Duration kSelfReloadInterval = std::chrono::seconds(600);
inline constexpr Duration kSelfVersionProbeTimeout = std::chrono::seconds(10);

// One update attempt's hold on the daemon's `updating` flag and its claim
// barrier, so that every update (the automatic update check, the self-reload
// check, the server-requested update) gives them back by the same rules:
// on every way out (the destructor) what this attempt took is given back,
// the barrier first, unless the attempt scheduled a restart, in which case
// both stay held until the process ends (the daemon is stopping and must
// not claim or update again). Use:
//
//   updateAttempt attempt(*d);
//   if (!attempt.takeUpdating()) return;  // another attempt runs
//   if (!attempt.takeBarrier()) return;   // claims or tasks in flight
//   ... install ...
//   if (!attempt.restart()) { log; }      // given back on return
//
// Not copyable; one thread uses it. The Daemon must outlive it.
class updateAttempt {
 public:
  explicit updateAttempt(Daemon& d) : d_(d) {}
  updateAttempt(const updateAttempt&) = delete;
  updateAttempt& operator=(const updateAttempt&) = delete;
  ~updateAttempt();

  // Sets `updating` from false to true; false (nothing taken) when it was
  // set already.
  bool takeUpdating();
  // trySetClaimBarrier; false (nothing taken) when claims or tasks are in
  // flight or the barrier is set.
  bool takeBarrier();
  // Records both as held by this attempt when a begin of its own took them
  // (tryBeginServerUpdate's begun).
  void adoptBoth();
  // triggerRestart; true marks the restart as scheduled, so nothing is
  // given back.
  bool restart();
  bool restartScheduled() const { return scheduled_; }

 private:
  Daemon& d_;
  bool updating_ = false;
  bool barrier_ = false;
  bool scheduled_ = false;
};

// The sentinel a failed first sync wraps when no runtime could be
// registered ("failed to register runtimes").
const Error& errFailedToRegisterRuntimes();

// The signature of a runtime profile set: "0" for none, else FNV-1a 64 over
// the profiles sorted by id (id, enabled, effective type, command name,
// visibility, each fixed argument; 0x1F after each, 0x1E per profile) in
// lower-case hexadecimal. Display name and description do not count.
std::string profileSetSignature(const std::vector<RuntimeProfile>& profiles);

// Back-off of the workspace sync before jitter: base doubled per failure;
// once it has reached half the cap (300 s for a 30 s base, else 1800 s),
// the next doubling gives the cap.
Duration workspaceSyncBackoff(Duration base, int failures);

// "repo is not configured for this workspace": the repository is neither in
// the workspace's list nor brought by one of its tasks. Test with Is.
const Error& errRepoNotConfigured();

// The requested checkout directory resolved (links followed, both
// directories must exist) when it is boundDir itself or lies below it under
// rules; else an error. The checkout route answers any error with 403.
Result<std::string> authorizeRepoCheckoutWorkDir(const platform::PathRules& rules,
                                                 const platform::LinkFileSystem& fs, const std::string& boundDir,
                                                 const std::string& requested);

// Whether the environment root envRoot, lying in the workspace directory
// named workspaceDirName, belongs to workspaceID by its owner record: a
// root without a readable, non-empty record never does; a record naming a
// workspace must name this one; one naming none counts only inside the
// directory named by the workspace id.
bool envRootBelongsToWorkspace(const std::string& workspaceDirName, const std::string& envRoot,
                               const std::string& workspaceID);
// The isolated checkouts below dir, depth levels deep at most: directories
// (never links, never names beginning with ".") holding a real ".git"
// directory, not searched further. Linked worktrees (".git" a file) are
// never candidates. Empty for depth <= 0 or an unreadable dir.
std::vector<std::string> isolatedCheckoutCandidates(const std::string& dir, int depth);

// The sentinel of a registration with nothing to offer: "no agent runtimes
// could be registered". Callers test for it with Is.
const Error& errNoAgentRuntimesRegistered();

// "runtime set changed": a wakeup connection ended because the registered
// runtimes changed; the loop reconnects at once.
const Error& errRuntimeSetChanged();

}  // namespace kelm::daemon
