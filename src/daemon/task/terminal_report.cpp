// The Daemon's terminal-report primitives: the in-flight guard, the report
// clock, the send, and the replay wake-up.

#include "daemon/task/terminal_report.h"

#include "daemon/daemon.h"

namespace kelm::daemon {

// Test and insertion are one step under the lock, so of two concurrent calls for a task only one
// gets true. With false the returned function is empty and must not be called. With true the
// caller must call it, or the task stays marked and later deliveries are turned away. It captures
// this, so the Daemon has to outlive it.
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

TimePoint Daemon::terminalReportClock() {
  if (terminalReportNow) return terminalReportNow();
  return RealClock().Now();
}

Status Daemon::sendTerminalTaskReport(const Context& ctx, const std::vector<Duration>& retryDelays,
                                      const task::terminalTaskReport& report) {
  // The hook replaces the whole send, including the check of the kind below.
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
                                                   retryDelays);
    case task::kTerminalReportFail:
      // Set for failures only, so a completion never carries a reason.
      details.FailureReason = report.failureReason;
      return client->failTaskWithRetrySchedule(ctx, report.taskID, report.errorMessage, report.branchName, details,
                                               retryDelays);
    default:
      return Fail(Errorf("unsupported terminal task report kind {}", int(report.kind)));
  }
}

void Daemon::signalTerminalReportReplay() {
  // Does not wait: if the queue is full, a wake-up is already pending and another adds nothing.
  if (terminalReportWakeup) (void)terminalReportWakeup->try_send({});
}

}  // namespace kelm::daemon
