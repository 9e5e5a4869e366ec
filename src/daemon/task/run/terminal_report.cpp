// Terminal task reports: the run errors that name a failure reason, the
// live delivery and the Daemon's primitives it shares with the replay (the
// in-flight guard, the report clock, the send and the replay wake-up).

#include "daemon/task/run/terminal_report.h"

#include "agent/task_failure.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/execenv/openclaw/openclaw_config.h"
#include "daemon/task/prep/task_identity.h"

namespace kelm::daemon {

namespace task {

// The function-local static is built once, on first use, even if threads race for it, and every
// caller gets a reference to the same error.
const Error& errTaskPreparationTimedOut() {
  static const Error err = Error::New("task preparation timed out");
  return err;
}

const Error& errSkillBundleUnavailable() {
  static const Error err = Error::New("skill bundle unavailable");
  return err;
}

// The order matters because an environmentSetupError unwraps to its cause. A setup failure caused
// by errTaskPreparationTimedOut gives "timeout"; the general "environment_prepare_failed" is left
// for causes that none of the earlier checks know.
std::string taskRunFailureReason(const Error& err) {
  if (Is(err, errInvalidTaskIdentity())) return "invalid_task_identity";
  if (Is(err, errTaskPreparationTimedOut())) return "timeout";
  if (Is(err, errSkillBundleUnavailable())) return "skill_bundle_unavailable";
  if (Is(err, execenv::ErrOpenclawCLITimeout())) return "runtime_cli_timeout";
  if (As<environmentSetupError>(err) != nullptr) return "environment_prepare_failed";
  return agent::Classify(err.Message());
}

}  // namespace task

// Delivers one report in the order check, mark in flight, store, send, acknowledge. Storing comes
// before sending so that a queued copy exists while the attempts go on; if storing fails, the
// report is sent all the same and held in unkeptTerminalReports. An error is returned for an
// invalid report, a delivery already under way, a failed send or a failed acknowledgement.
Status Daemon::reportTerminalTask(const Context& ctx, const task::terminalTaskReport& report) {
  // Only the verdict is used here; the converted record is dropped. An invalid report is turned
  // away before it is marked, stored or sent.
  if (auto rec = support::persistedTerminalReport(terminalReportClock(), report); !rec) return Fail(rec.error());
  auto [release, marked] = beginTerminalReportDelivery(report.taskID);
  // Must return before the guard below exists: without a mark, release is an empty function, and
  // calling it would throw.
  if (!marked) return Fail(Errorf("terminal task report for {} is already being delivered", report.taskID));
  // Lifts the in-flight mark on every path out, after the queue entry has been dealt with, so no
  // second delivery of this task can begin in between.
  struct Release {
    std::function<void()>& fn;
    ~Release() { fn(); }
  } releaseOnExit{release};

  bool stored = false;
  Error keepErr;
  if (terminalReports) {
    if (auto st = terminalReports->enqueue(report); !st) {
      logger.Error("persist terminal task report; continuing with direct delivery",
                   {{"task", report.taskID}, {"kind", int(report.kind)}, {"error", st.error()}});
      keepErr = st.error();
    } else {
      stored = true;
    }
  } else {
    keepErr = Errorf("no workspaces root to keep terminal reports under");
  }
  // Held until delivered, so that the way out can still try to keep it, or
  // at least say that it is lost.
  if (!stored) {
    std::lock_guard lock(terminalReportMu);
    unkeptTerminalReports[report.taskID] = {report, keepErr, Error(), false};
  }
  // A task cut short (cancelled, or the daemon stopping) still gets its
  // report out, within a limit of its own.
  auto [deliveryCtx, cancel] = WithTimeout(WithoutCancel(ctx), task::kTerminalReportDeliveryLimit, *clock);
  struct Cancel {
    CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancelOnExit{cancel};

  const support::pendingTerminalTaskReport entry{support::terminalReportFileName(report.taskID), report};
  // Notes the latest error while the attempts go on, so that keepUndeliveredTerminalReports can
  // name a cause even before the send has given up. A stored report has no entry in the map, hence
  // the early return.
  auto onFailedAttempt = [&](int attempt, const Error& err) {
    logger.Warn("terminal task report delivery attempt failed",
                {{"task", report.taskID}, {"kind", int(report.kind)}, {"attempt", attempt}, {"error", err}});
    if (stored) return;
    std::lock_guard lock(terminalReportMu);
    if (auto it = unkeptTerminalReports.find(report.taskID); it != unkeptTerminalReports.end()) {
      it->second.deliveryErr = err;
    }
  };
  auto sent = sendTerminalTaskReport(deliveryCtx, task::terminalReportRetryDelays(), report, onFailedAttempt);
  if (!stored) {
    // Success removes the entry and failure leaves it there with the final error, for
    // keepUndeliveredTerminalReports to pick up. The kept flag is read under the same lock as the
    // erase, so a copy queued at the last moment is noticed and acknowledged below.
    bool keptLate = false;
    {
      std::lock_guard lock(terminalReportMu);
      if (auto it = unkeptTerminalReports.find(report.taskID); it != unkeptTerminalReports.end()) {
        if (sent) {
          keptLate = it->second.kept;
          unkeptTerminalReports.erase(it);
        } else {
          it->second.deliveryErr = sent.error();
        }
      }
    }
    // Queued by the way out while this delivery went on: delivered now.
    if (keptLate) (void)terminalReports->acknowledge(entry);
  }
  if (!sent) {
    // Only a stored report has a queue entry to settle. The replay is woken when the error handler
    // returns false; the caller gets the send error in either case.
    if (stored && !handleTerminalReportDeliveryError(deliveryCtx, sent.error(), entry)) signalTerminalReportReplay();
    return Fail(sent.error());
  }
  if (!stored) return {};
  // The server has the report by now, but its queue entry is still there if this fails. The replay
  // is woken for it, and the caller sees an error despite the successful send.
  if (auto st = terminalReports->acknowledge(entry); !st) {
    signalTerminalReportReplay();
    return Fail(Wrap(st.error(), "acknowledge terminal task report"));
  }
  return {};
}

// Tries once more to queue the reports that could not be stored earlier. It works from a copy
// taken under the lock and releases the lock before queueing, so live deliveries can finish
// meanwhile.
void Daemon::keepUndeliveredTerminalReports() {
  std::vector<unkeptTerminalReport> left;
  {
    std::lock_guard lock(terminalReportMu);
    for (const auto& [id, unkept] : unkeptTerminalReports) {
      // Entries already queued by an earlier call are skipped.
      if (!unkept.kept) left.push_back(unkept);
    }
  }
  for (const auto& unkept : left) {
    const task::terminalTaskReport& report = unkept.report;
    // An empty deliveryErr means that no attempt has failed yet, not that the report arrived.
    const Error delivery =
        unkept.deliveryErr ? unkept.deliveryErr : Errorf("no answer yet: still being delivered as the daemon ends");
    Error keepErr = unkept.keepErr;
    if (terminalReports) {
      if (auto st = terminalReports->enqueue(report); st) {
        bool delivered = false;
        {
          // Queueing comes first and this check second. If the entry is gone, the live delivery
          // succeeded without seeing the queued copy, so it is acknowledged here; otherwise kept
          // tells that delivery to do so. Since both sides use the same mutex, a successful
          // delivery leaves the acknowledgement to exactly one of them.
          std::lock_guard lock(terminalReportMu);
          auto it = unkeptTerminalReports.find(report.taskID);
          delivered = it == unkeptTerminalReports.end();
          if (!delivered) it->second.kept = true;
        }
        if (delivered) {
          // The live delivery got it out meanwhile.
          (void)terminalReports->acknowledge({support::terminalReportFileName(report.taskID), report});
          continue;
        }
        logger.Warn("undelivered terminal report kept for the next start",
                    {{"task", report.taskID}, {"kind", int(report.kind)}, {"delivery_error", delivery}});
        continue;
      } else {
        // The fresh error replaces the one noted when the delivery began, so the log below names
        // the latest reason.
        keepErr = st.error();
      }
    }
    logger.Error("result of task lost: it could be neither delivered nor kept",
                 {{"task", report.taskID},
                  {"kind", int(report.kind)},
                  {"delivery_error", delivery},
                  {"keep_error", keepErr}});
  }
}

// Turns a run's result into a report. Only the exact status "completed" gives a complete report;
// any other status, an empty one included, gives a failure. The fields set before the branch go
// out with both kinds.
void Daemon::reportTaskResult(const Context& ctx, const std::string& taskID, const Logger& log,
                              const task::TaskResult& result) {
  task::terminalTaskReport report;
  report.taskID = taskID;
  report.branchName = result.BranchName;
  report.sessionID = result.SessionID;
  report.workDir = result.WorkDir;
  report.durableWorkDir = result.DurableWorkDir;
  report.sessionRolloutMissing = result.SessionRolloutMissing;
  report.retiredSessionID = result.RetiredSessionID;
  if (result.Status == "completed") {
    log.Info("task completed", {{"status", result.Status}});
    report.kind = task::kTerminalReportComplete;
    report.output = result.Comment;
    if (auto st = reportTerminalTask(ctx, report); !st) {
      log.Error("complete task callback not acknowledged; durable report remains queued", {{"error", st.error()}});
    }
    return;
  }
  std::string reason = result.FailureReason;
  // The result's own reason wins, then the status "cancelled", then the classifier's reading of
  // the comment. A cancelled result that carries the reason "timeout" is thus reported as
  // "timeout".
  if (reason.empty()) reason = result.Status == "cancelled" ? "cancelled" : agent::Classify(result.Comment);
  log.Info("task did not complete, reporting failure", {{"status", result.Status}, {"failure_reason", reason}});
  report.kind = task::kTerminalReportFail;
  report.errorMessage = result.Comment;
  report.failureReason = reason;
  if (auto st = reportTerminalTask(ctx, report); !st) log.Error("report failed task failed", {{"error", st.error()}});
}

// The insert does both test and mark in one locked step, so of two concurrent callers for a task
// only one gets true. The callback holds its own copy of the id and takes terminalReportMu itself,
// so call it without holding that lock.
std::pair<std::function<void()>, bool> Daemon::beginTerminalReportDelivery(const std::string& taskID) {
  {
    std::lock_guard lock(terminalReportMu);
    if (!terminalReportFlight.insert(taskID).second) return {std::function<void()>(), false};
  }
  return {[this, taskID] {
            std::lock_guard lock(terminalReportMu);
            terminalReportFlight.erase(taskID);
          },
          true};
}

// Falls back to the real clock and not to the daemon's clock member, which times the delivery
// limit. A test that needs fixed report times has to set terminalReportNow.
TimePoint Daemon::terminalReportClock() {
  if (terminalReportNow) return terminalReportNow();
  return RealClock().Now();
}

Status Daemon::sendTerminalTaskReport(const Context& ctx, const std::vector<Duration>& retryDelays,
                                      const task::terminalTaskReport& report,
                                      const FailedAttemptObserver& onFailedAttempt) {
  // The substitute sender is not given onFailedAttempt, so with it only the final error reaches
  // the caller.
  if (terminalReportSend) return terminalReportSend(ctx, retryDelays, report);
  TaskReportDetails details;
  details.SessionID = report.sessionID;
  details.WorkDir = report.workDir;
  details.DurableWorkDir = report.durableWorkDir;
  details.SessionRolloutMissing = report.sessionRolloutMissing;
  details.RetiredSessionID = report.retiredSessionID;
  switch (report.kind) {
    case task::kTerminalReportComplete:
      return client->completeTaskWithRetrySchedule(ctx, report.taskID, report.output, report.branchName, details,
                                                   retryDelays, onFailedAttempt);
    case task::kTerminalReportFail:
      // Set only for failures; a complete report goes out with this detail left at its default.
      details.FailureReason = report.failureReason;
      return client->failTaskWithRetrySchedule(ctx, report.taskID, report.errorMessage, report.branchName, details,
                                               retryDelays, onFailedAttempt);
    // Reached by any kind other than 1 or 2, such as the 0 of a report whose kind was not set.
    default:
      return Fail(Errorf("unsupported terminal task report kind {}", int(report.kind)));
  }
}

void Daemon::signalTerminalReportReplay() {
  // Does nothing when there is no wake-up channel. The result of try_send is ignored, so a signal
  // that does not go through is not repeated here.
  if (terminalReportWakeup) (void)terminalReportWakeup->try_send({});
}

}  // namespace kelm::daemon
