// The task worker: the frame around one run of a claimed task (see
// Daemon::handleTask in daemon.h), its cancellation watch, and the two pure
// decisions it takes.

#include "daemon/task/run/task_worker.h"

#include <functional>
#include <limits>
#include <random>
#include <utility>

#include "agent/process/process_tree.h"
#include "base/gofmt.h"
#include "base/hash.h"
#include "base/thread_start.h"
#include "base/strings.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/execenv/records/root_identity.h"
#include "daemon/support/local_directory.h"
#include "daemon/support/task_phase_timing.h"
#include "platform/path_rules.h"

namespace kelm::daemon {

using namespace std::chrono_literals;

namespace {

// Runs fn when the scope ends; the task worker releases what it took in
// reverse order of taking by declaring one of these per step.
struct onScopeExit {
  std::function<void()> fn;
  onScopeExit() = default;
  explicit onScopeExit(std::function<void()> f) : fn(std::move(f)) {}
  onScopeExit(const onScopeExit&) = delete;
  onScopeExit& operator=(const onScopeExit&) = delete;
  ~onScopeExit() {
    if (fn) fn();
  }
};

// The usage post's own limit. It runs on a context that ignores the task
// context's cancellation, so that a run cut short by a daemon shutdown
// still has its token usage recorded; the limit keeps a shutdown from
// waiting on a server that does not answer.
constexpr Duration kUsagePostLimit = 30s;

// How long the outcome of a run waits for the run's process trees to be
// released. Each backend bounds its own clean-up (a graceful exit, then the
// tree killed and waited for); this bounds a backend that never releases.
constexpr Duration kRunTreesReleaseWait = 30s;

}  // namespace

namespace task {

bool shouldInterruptAgent(std::string_view status, const Error& err) {
  if (err) return isTaskNotFoundError(err);
  return status == "cancelled" || status == "completed" || status == "failed";
}

std::optional<execenv::GCMeta> gcMetaForTask(const Task& task, std::string_view daemonID) {
  execenv::GCMeta m;
  m.TaskID = task.ID;
  m.WorkspaceID = task.WorkspaceID;
  if (!task.ChatSessionID.empty()) {
    m.Kind = std::string(execenv::kGCKindChat);
    m.ChatSessionID = task.ChatSessionID;
  } else if (!task.AutopilotRunID.empty()) {
    m.Kind = std::string(execenv::kGCKindAutopilotRun);
    m.AutopilotRunID = task.AutopilotRunID;
  } else if (!task.IssueID.empty()) {
    m.Kind = std::string(execenv::kGCKindIssue);
    m.IssueID = task.IssueID;
  } else if (!task.QuickCreatePrompt.empty()) {
    m.Kind = std::string(execenv::kGCKindQuickCreate);
  } else {
    return std::nullopt;
  }
  if (!task.IsLeaderTask) {
    auto found = support::findLocalDirectoryAssignment(task.ProjectResources, daemonID);
    m.LocalDirectory = found && found->has_value() && !(*found)->UsesWorktree();
  }
  return m;
}

Duration downwardJitterDuration(Duration d) {
  const int64_t lo = d.count() / 12;
  const int64_t hi = d.count() / 6;
  if (lo <= 0 || hi <= lo) return d;
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    FillRandom(&seed, sizeof seed);
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<int64_t> spread(0, hi - lo);
  return Duration(d.count() - lo - spread(gen));
}

taskSlotWait waitForTaskSlot(const Context& ctx, Chan<int>& slots, wakeupQueue& pokes, Duration wait,
                             Clock& clock) {
  taskSlotWait out;
  if (ctx.Done()) {
    out.err = ctx.Err();
    return out;
  }
  if (auto slot = slots.try_recv()) {
    out.slot = *slot;
    out.taken = true;
    return out;
  }
  if (wait <= Duration::zero()) return out;

  auto timer = clock.NewTimer(wait);
  auto picked = Select(ctx, {
                                TimerCase(*timer),
                                RecvCase(pokes, [&] { out.poked = true; }),
                                RecvCase(slots,
                                         [&](std::optional<int> slot) {
                                           // The slot queue is never closed
                                           // while the claim worker runs.
                                           if (!slot) return;
                                           out.slot = *slot;
                                           out.taken = true;
                                         }),
                            });
  timer->Stop();
  if (!picked) out.err = picked.error();
  return out;
}

}  // namespace task

Result<std::unique_ptr<task::taskCancellationWatch>> Daemon::watchTaskCancellation(const Context& ctx,
                                                                                   const std::string& taskID,
                                                                                   Duration interval,
                                                                                   const Logger& log) {
  auto signal = std::make_shared<wakeupQueue>(0);
  // Taken before the worker starts, so a broadcast already pending (the
  // wakeup connection reopened just now) fires the first check at once.
  std::shared_ptr<wakeupQueue> notice = reconcile ? reconcile->notify() : nullptr;
  auto watchPair = WithCancel(ctx);
  Context watchCtx = watchPair.first;
  auto worker = StartThread([this, watchCtx, taskID, interval, log, signal, notice]() mutable {
    auto ticker = clock->NewTicker(interval);
    // Returns true when the watch is over (the signal was closed).
    auto check = [&] {
      auto status = client->GetTaskStatus(watchCtx, taskID);
      if (!status) {
        if (!isTaskNotFoundError(status.error())) return false;
        log.Info("task gone server-side, interrupting agent", {{"error", status.error()}});
        signal->close();
        return true;
      }
      if (task::shouldInterruptAgent(*status, Error())) {
        log.Info("task reached terminal state server-side, interrupting agent", {{"status", *status}});
        signal->close();
        return true;
      }
      return false;
    };
    for (;;) {
      bool reconciled = false;
      auto picked = Select(watchCtx, {
                                         TimerCase(*ticker),
                                         RecvCase(notice.get(), [&] { reconciled = true; }),
                                     });
      if (!picked) break;
      if (reconciled) notice = reconcile->notify();
      if (check()) break;
    }
    ticker->Stop();
  });
  if (!worker) {
    watchPair.second();
    return Fail(Wrap(worker.error(), "watch task cancellation"));
  }
  return std::make_unique<task::taskCancellationWatch>(signal, watchPair.second, std::move(*worker));
}

void Daemon::handleTask(const Context& ctx, int slot, const Task& task) {
  // 1-2. The task's runtime must still be hosted here.
  std::optional<Runtime> runtime;
  {
    std::lock_guard l(mu);
    if (auto it = runtimeIndex.find(task.RuntimeID); it != runtimeIndex.end()) runtime = it->second;
  }
  if (!runtime) {
    logger.Warn("claimed task targets a runtime this daemon no longer hosts; failing it back for retry",
                {{"task", task.ID}, {"runtime_id", task.RuntimeID}});
    task::terminalTaskReport report;
    report.kind = task::kTerminalReportFail;
    report.taskID = task.ID;
    report.errorMessage = "runtime went offline before the run started";
    report.failureReason = "runtime_offline";
    if (auto st = reportTerminalTask(ctx, report); !st) {
      logger.Error("fail task callback failed", {{"task", task.ID}, {"error", st.error()}});
    }
    return;
  }

  // 3. Loggers and the phase recorder; "finished" is marked last of all,
  // so this guard is declared first.
  const std::string& provider = runtime->Provider;
  const Logger taskLog = logger.With({{"task", task.ID}});
  const Logger phaseLog = taskLog.With({{"task_id", task.ID}, {"runtime_id", task.RuntimeID}});
  const Context taskCtx = support::withTaskPhaseRecorder(ctx, support::newTaskPhaseRecorder(phaseLog, *clock));
  support::markTaskPhase(taskCtx, support::taskPhaseClaimed);
  onScopeExit markFinished([&] { support::markTaskPhase(taskCtx, support::taskPhaseFinished); });

  // 4.
  const std::string agentName = task.Agent ? task.Agent->Name : "agent";
  if (!task.ChatSessionID.empty()) {
    taskLog.Info("picked chat task",
                 {{"chat_session", task.ChatSessionID}, {"agent", agentName}, {"provider", provider}});
  } else {
    taskLog.Info("picked task", {{"issue", task.IssueID}, {"agent", agentName}, {"provider", provider}});
  }
  taskLog.Debug("task context", {{"workspace_id", task.WorkspaceID},
                                 {"runtime_id", task.RuntimeID},
                                 {"agent_id", task.AgentID},
                                 {"repos", task.Repos.size()},
                                 {"project_id", task.ProjectID},
                                 {"autopilot_run_id", task.AutopilotRunID},
                                 {"trigger_comment_id", task.TriggerCommentID},
                                 {"resume_session", !task.PriorSessionID.empty()},
                                 {"reuse_workdir", !task.PriorWorkDir.empty()}});

  // 5.
  auto lock = acquireLocalDirectoryLockIfNeeded(taskCtx, taskLog, task);
  if (lock.handled) return;
  onScopeExit releaseLock(std::move(lock.release));

  // 6.
  std::string envRoot;
  if (auto root = execenv::ResolveRootDir(cfg.WorkspacesRoot, task.WorkspaceID, task.WorkspaceSlug, task.ID,
                                          task.IssueIdentifier)) {
    envRoot = *root;
  } else {
    taskLog.Error("resolve stable task env root", {{"error", root.error()}});
  }
  onScopeExit unmarkRoot;
  if (!envRoot.empty()) {
    markActiveEnvRoot(envRoot);
    unmarkRoot.fn = [this, envRoot] { unmarkActiveEnvRoot(envRoot); };
  }

  // 7.
  onScopeExit unmarkPriorRoot;
  if (!task.PriorWorkDir.empty()) {
    const platform::PathRules& rules = platform::HostPathRules();
    std::string priorRoot = rules.Dir(task.PriorWorkDir);
    // The same root in another spelling is the one marked above.
    if (!priorRoot.empty() && !rules.SamePathText(priorRoot, rules.Clean(envRoot))) {
      markActiveEnvRoot(priorRoot);
      unmarkPriorRoot.fn = [this, priorRoot] { unmarkActiveEnvRoot(priorRoot); };
    }
  }

  // 8. The run context, cancelled when the server ends the task. Its guard
  // runs first on the way out: cancel, then join the forwarder and the
  // watcher (both end with the run context). A run the server could not
  // stop is not started: without either thread the task fails here.
  auto runPair = WithCancel(taskCtx);
  const Context runCtx = runPair.first;
  const CancelFunc cancelRun = runPair.second;
  const Duration pollEvery = cancelPollInterval > Duration::zero() ? cancelPollInterval : kCancelPollInterval;
  std::unique_ptr<task::taskCancellationWatch> watch;
  std::thread forwarder;
  Error watchErr;
  if (auto watched = watchTaskCancellation(runCtx, task.ID, pollEvery, taskLog); !watched) {
    watchErr = watched.error();
  } else {
    watch = std::move(*watched);
    auto started = StartThread([runCtx, cancelRun, signal = watch->signal] {
      bool fired = false;
      (void)Select(runCtx, {RecvCase(*signal, [&] { fired = true; })});
      if (fired) cancelRun();
    });
    if (started) {
      forwarder = std::move(*started);
    } else {
      watchErr = Wrap(started.error(), "forward task cancellation");
    }
  }
  onScopeExit endRun([&] {
    cancelRun();
    if (forwarder.joinable()) forwarder.join();
    if (watch) watch->stop();
  });
  if (watchErr) {
    const Error& err = watchErr;
    taskLog.Error("task failed", {{"error", err}});
    task::terminalTaskReport report;
    report.kind = task::kTerminalReportFail;
    report.taskID = task.ID;
    report.errorMessage = err.Message();
    report.failureReason = task::taskRunFailureReason(err);
    if (auto st = reportTerminalTask(taskCtx, report); !st) {
      taskLog.Error("fail task callback failed", {{"error", st.error()}});
    }
    return;
  }

  // 9. The run's process trees count in trees until they are released.
  auto trees = std::make_shared<agent::processTreeWatch>();
  task::taskRunOutcome run = runner->run(agent::withProcessTreeWatch(runCtx, trees), task, provider, slot, taskLog);
  const task::TaskResult& result = run.result;
  // A run can return (a cancellation does not wait for the agent) while its
  // backend is still ending the agent's tree. Whatever is reported next, the
  // cancel acknowledgement included, goes out only once nothing of the run
  // runs any more.
  if (!trees->waitReleased(Background(), kRunTreesReleaseWait, *clock)) {
    taskLog.Warn("agent process trees not released before the task report",
                 {{"trees", trees->pending()}, {"waited", FormatDuration(kRunTreesReleaseWait)}});
  }

  // 10. The server withdrew the claim: nothing more may be sent.
  if (run.err && Is(run.err, errTaskStartClaimRejected())) {
    taskLog.Info("discarding rejected start claim", {{"error", run.err}});
    return;
  }

  // 11.
  if (!result.Usage.empty()) {
    auto usage = WithTimeout(WithoutCancel(taskCtx), kUsagePostLimit, *clock);
    auto st = client->ReportTaskUsage(usage.first, task.ID, result.Usage);
    usage.second();
    if (!st) taskLog.Warn("report task usage failed", {{"error", st.error()}});
  }

  // 12. The server ended the task during the run.
  if (watch->fired()) {
    taskLog.Info("task cancelled during execution, discarding result",
                 {{"branch_name", result.BranchName}, {"error", run.err}});
    std::string errorMessage;
    std::string failureReason;
    if (const auto* kept = As<task::worktreePreservedError>(run.err)) {
      errorMessage = kept->Message();
      failureReason = "local_directory_error";
    }
    if (auto st = client->AckTaskCancelled(taskCtx, task.ID, result.BranchName, result.DurableWorkDir, errorMessage,
                                           failureReason);
        !st) {
      taskLog.Warn("cancel ack failed; server sweeper will finalize", {{"error", st.error()}});
    }
    return;
  }

  // 13.
  if (run.err) {
    taskLog.Error("task failed", {{"error", run.err}});
    task::terminalTaskReport report;
    report.kind = task::kTerminalReportFail;
    report.taskID = task.ID;
    report.errorMessage = run.err.Message();
    report.branchName = result.BranchName;
    report.workDir = result.WorkDir;
    report.durableWorkDir = result.DurableWorkDir;
    report.failureReason = task::taskRunFailureReason(run.err);
    if (auto st = reportTerminalTask(taskCtx, report); !st) {
      taskLog.Error("fail task callback failed", {{"error", st.error()}});
    }
    return;
  }

  // 14.
  client->ReportProgress(taskCtx, task.ID, "Finishing task", 2, 2);
  auto status = client->GetTaskStatus(taskCtx, task.ID);
  const Error statusErr = status ? Error() : status.error();
  const std::string statusText = status ? *status : std::string();
  if (task::shouldInterruptAgent(statusText, statusErr)) {
    taskLog.Info("task cancelled during execution, discarding result",
                 {{"status", statusText}, {"error", statusErr}, {"branch_name", result.BranchName}});
    if (auto st = client->AckTaskCancelled(taskCtx, task.ID, result.BranchName, result.DurableWorkDir, "", "");
        !st) {
      taskLog.Warn("cancel ack failed; server sweeper will finalize", {{"error", st.error()}});
    }
    return;
  }
  reportTaskResult(taskCtx, task.ID, taskLog, result);
  if (!result.EnvRoot.empty()) {
    if (auto meta = task::gcMetaForTask(task, cfg.DaemonID)) {
      if (auto st = execenv::WriteGCMeta(result.EnvRoot, taskLog, *meta, *clock); !st) {
        taskLog.Warn("write gc meta failed (non-fatal)", {{"error", st.error()}});
      }
    }
  }
  // 15. The guards above run in reverse order of declaration.
}

}  // namespace kelm::daemon
