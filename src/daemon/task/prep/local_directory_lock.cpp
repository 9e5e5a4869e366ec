// The local-directory lock of a task (Daemon::acquireLocalDirectoryLockIfNeeded,
// see daemon.h): two agents never work in place in one directory at once.
// A task that has to wait keeps its claim leased, tells the server whom it
// waits for, and stops waiting as soon as the server ends it.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/thread_start.h"
#include "base/utf8.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/support/local_directory.h"

namespace kelm::daemon {

namespace {

// The task is failed before it ever ran: only the id, the text and the
// reason go into the report.
void failLocalDirectoryTask(Daemon& d, const Context& ctx, const Logger& log, const std::string& taskID,
                            const std::string& message, const std::string& reason, std::string_view logMessage) {
  task::terminalTaskReport report;
  report.kind = task::kTerminalReportFail;
  report.taskID = taskID;
  report.errorMessage = message;
  report.failureReason = reason;
  if (auto st = d.reportTerminalTask(ctx, report); !st) log.Error(logMessage, {{"error", st.error()}});
}

// What the server is told a waiting task waits for: the directory's display
// name, and whom it waits behind when the holder is known. Eight characters
// of an id are enough for a person to tell tasks apart.
std::string waitingReason(const std::string& displayName, const std::string& holderID) {
  if (holderID.empty()) return displayName;
  return displayName + " (held by task " + std::string(CutUTF8(holderID, 8)) + ")";
}

}  // namespace

Daemon::localDirectoryLock Daemon::acquireLocalDirectoryLockIfNeeded(const Context& ctx, const Logger& logger,
                                                                     const Task& task) {
  constexpr std::string_view kReason = "local_directory_error";
  // 1.
  if (task.ProjectResources.empty() || cfg.DaemonID.empty()) return {};

  // 2-4. A squad leader only coordinates; it never works in the directory.
  std::optional<support::localDirectoryAssignment> assignment;
  if (!task.IsLeaderTask) {
    auto found = support::findLocalDirectoryAssignment(task.ProjectResources, cfg.DaemonID);
    if (!found) {
      logger.Error("local_directory: resolve resource failed", {{"error", found.error()}});
      failLocalDirectoryTask(*this, ctx, logger, task.ID, found.error().Message(), std::string(kReason),
                             "fail task after local_directory resolve error");
      return {.release = {}, .handled = true};
    }
    assignment = std::move(*found);
  }
  if (!assignment) return {};

  // 5.
  const Logger log = logger.With({{"local_directory", assignment->AbsPath}});

  // 6.
  if (auto st = assignment->ValidateExecutionMode(); !st) {
    log.Error("local_directory: unsupported execution mode", {{"error", st.error()}});
    failLocalDirectoryTask(*this, ctx, log, task.ID, st.error().Message(), std::string(kReason),
                           "fail task after local_directory mode check");
    return {.release = {}, .handled = true};
  }
  // 7.
  if (auto st = support::validateLocalPath(assignment->AbsPath); !st) {
    log.Error("local_directory: path validation failed", {{"error", st.error()}});
    failLocalDirectoryTask(*this, ctx, log, task.ID, st.error().Message(), std::string(kReason),
                           "fail task after local_directory validation error");
    return {.release = {}, .handled = true};
  }
  // 8. The runner locks the path itself for the moment it snapshots it.
  if (assignment->UsesWorktree()) {
    log.Info("local_directory: worktree mode, skipping path mutex");
    return {};
  }
  // 9.
  if (!task.ChatSessionID.empty()) {
    log.Info("local_directory: chat task, skipping path mutex");
    return {};
  }

  // 10. The wait. Everything it starts ends with waitCtx; end() undoes it
  // in the order lease, counter, context, and then joins the threads that
  // the cancelled context ended. It runs as soon as Acquire is back, so
  // that a fail report's retries neither count as a wait nor renew the
  // claim of a task being failed; the guard's destructor covers any other
  // way out.
  auto waitPair = WithCancel(ctx);
  const Context waitCtx = waitPair.first;
  CancelFunc cancelWait = waitPair.second;
  struct waitState {
    bool waiting = false;
    task::prepareLeaseStop stopLease;                     // set once per wait
    std::unique_ptr<task::taskCancellationWatch> watch;  // set once per wait
    std::thread forwarder;
  } wait;
  struct waitExit {
    Daemon& d;
    waitState& w;
    CancelFunc& cancel;
    bool ended = false;
    void end() {
      if (ended) return;
      ended = true;
      if (w.stopLease) w.stopLease();
      if (w.waiting) d.resourceWaitTasks.fetch_sub(1);
      cancel();
      if (w.forwarder.joinable()) w.forwarder.join();
      if (w.watch) w.watch->stop();
    }
    ~waitExit() { end(); }
  } exitGuard{*this, wait, cancelWait};

  const std::string displayName = assignment->DisplayName();
  // Why the wait could not be kept up (its lease or its watch had no
  // thread): the wait ends at once and the task fails with it.
  Error unkept;
  // Runs on this thread, inside Acquire, at most once per call.
  auto onWait = [&](const std::string& holderID) {
    resourceWaitTasks.fetch_add(1);
    wait.waiting = true;
    const std::string reason = waitingReason(displayName, holderID);
    log.Info("local_directory: waiting on path mutex", {{"holder", holderID}});
    if (auto st = client->MarkTaskWaitingLocalDirectory(ctx, task.ID, reason); !st) {
      log.Warn("local_directory: mark waiting status failed", {{"error", st.error()}});
    }
    // The server would reclaim a task that sits claimed but not started.
    if (!wait.stopLease) {
      auto lease = startTaskPrepareLeaseExtender(waitCtx, log, task);
      if (!lease) {
        unkept = lease.error();
        cancelWait();
        return;
      }
      wait.stopLease = std::move(*lease);
    }
    if (!wait.watch) {
      const Duration pollEvery = cancelPollInterval > Duration::zero() ? cancelPollInterval : kCancelPollInterval;
      auto watched = watchTaskCancellation(waitCtx, task.ID, pollEvery, log);
      if (!watched) {
        unkept = watched.error();
        cancelWait();
        return;
      }
      wait.watch = std::move(*watched);
      auto forwarder = StartThread([waitCtx, cancelWait, signal = wait.watch->signal] {
        bool fired = false;
        (void)Select(waitCtx, {RecvCase(*signal, [&] { fired = true; })});
        if (fired) cancelWait();
      });
      if (!forwarder) {
        unkept = Wrap(forwarder.error(), "forward task cancellation");
        cancelWait();
        return;
      }
      wait.forwarder = std::move(*forwarder);
    }
  };

  auto release = localPathLocks->Acquire(waitCtx, assignment->RealPath, task.ID, onWait);
  exitGuard.end();
  if (release) {
    log.Info("local_directory: lock acquired");
    return {.release = std::move(*release), .handled = false};
  }
  if (unkept) {
    log.Error("local_directory: lock wait could not be kept up", {{"error", unkept}});
    failLocalDirectoryTask(*this, ctx, log, task.ID, "local_directory wait: " + unkept.Message(),
                           std::string(kReason), "fail task after local_directory wait setup error");
    return {.release = {}, .handled = true};
  }
  const Error& err = release.error();
  if (wait.watch && wait.watch->fired()) {
    log.Info("local_directory: wait aborted by server-side terminal state");
    return {.release = {}, .handled = true};
  }
  log.Error("local_directory: lock acquire failed", {{"error", err}});
  const bool cancelled = Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded());
  failLocalDirectoryTask(*this, ctx, log, task.ID, "local_directory wait cancelled: " + err.Message(),
                         cancelled ? "cancelled" : std::string(kReason),
                         "fail task after local_directory lock cancel");
  return {.release = {}, .handled = true};
}

}  // namespace kelm::daemon
