/*
 * Sends queued terminal task reports to the server until they are accepted or refused for good.
 * The loop starts a pass when its timer expires, and a wake-up makes that timer expire at once; a
 * pass lists the store, shares the entries among short-lived worker threads and gives each failed
 * send to the error handler, whose answer decides whether the entry still counts as remaining.
 * That count in turn decides whether the loop arms its timer again. A pass holds a task's
 * in-flight mark from the state check through the send to the acknowledgement or the handler.
 */
#include "daemon/support/terminal_report_replay.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/thread_start.h"
#include "daemon/api/api_errors.h"
#include "daemon/lifecycle/daemon.h"

namespace kelm::daemon {

using support::pendingTerminalTaskReport;
using task::terminalTaskReport;

namespace {

// The failure that settles a completion the server refused for good: the
// completion's context members, no output, and a text naming the refusal.
terminalTaskReport compensatingFailure(const terminalTaskReport& completion, int status) {
  terminalTaskReport f;
  f.kind = task::kTerminalReportFail;
  f.taskID = completion.taskID;
  f.branchName = completion.branchName;
  f.errorMessage = fmt::format(
      "successful terminal result was rejected by the server with HTTP {}; the original completion is preserved in "
      "the daemon failed terminal-report queue",
      status);
  f.sessionID = completion.sessionID;
  f.workDir = completion.workDir;
  f.durableWorkDir = completion.durableWorkDir;
  f.failureReason = support::kQuarantineCompensationReason;
  f.sessionRolloutMissing = completion.sessionRolloutMissing;
  f.retiredSessionID = completion.retiredSessionID;
  return f;
}

}  // namespace

// Returns true once this entry needs no further send, because it was quarantined or dropped, and
// false while it stays pending, which the replay counts as remaining. True says nothing about the
// settlement queued below: that may still be waiting.
bool Daemon::handleTerminalReportDeliveryError(const Context& ctx, const Error& err,
                                               const pendingTerminalTaskReport& entry) {
  auto [status, permanent] = support::terminalReportPermanentRejection(err);
  if (!permanent || !terminalReports) return false;
  const terminalTaskReport& report = entry.report;
  const int kind = report.kind;
  // The store judges the threshold from the refusals recorded so far and the time passed in here.
  // Refusals at 0, 3 and 5 minutes are enough in number but span only 300 s, so the report stays
  // queued; another at 17 minutes spans 1020 s and quarantines it.
  auto rejection = terminalReports->recordPermanentRejection(status, terminalReportClock(), entry);
  if (rejection.err) {
    logger.Error("record permanent terminal report rejection",
                 {{"task", report.taskID}, {"kind", kind}, {"status", status}, {"error", rejection.err}});
  }
  if (!rejection.quarantined) return false;
  // Tested before the general case, whose log line says the report is in the failed queue; a
  // dropped one is not.
  if (rejection.droppedForQuarantinedCompletion) {
    logger.Error("terminal failure report permanently rejected and dropped; the task's completion is quarantined",
                 {{"task", report.taskID}, {"kind", kind}, {"status", status}});
    return true;
  }
  logger.Error("terminal report permanently rejected and quarantined",
               {{"task", report.taskID}, {"kind", kind}, {"status", status}, {"failed_queue", true}});
  // Only a completion is settled by a failure: a refused failure report has no other report to
  // fall back on, and a task the server does not know has nothing to settle.
  if (report.kind != task::kTerminalReportComplete || isTaskNotFoundError(err)) return true;

  // The completion's pending slot is free now: queue the settlement first,
  // so that it outlives an outage or a restart during its retries. The
  // caller still holds the task's in-flight mark, so no replay worker sends
  // it meanwhile.
  terminalTaskReport failure = compensatingFailure(report, status);
  bool stored = true;
  // A failed write does not stop the settlement. The flag keeps the code below from acknowledging,
  // or waking the replay for, an entry that was never queued.
  if (auto st = terminalReports->enqueue(failure); !st) {
    stored = false;
    logger.Error("persist terminal report quarantine failure compensation; sending it directly",
                 {{"task", report.taskID}, {"error", st.error()}});
  }
  // Rebuilt by hand in the form a listing would give, because acknowledging takes the file name
  // together with the report.
  pendingTerminalTaskReport queued{support::terminalReportFileName(failure.taskID), failure};
  // Unlike the single attempt of a replay, this goes through the retry delays, so a replay worker
  // that gets here is busy until they are over.
  auto sent = sendTerminalTaskReport(ctx, task::terminalReportRetryDelays(), failure);
  if (sent) {
    logger.Warn("terminal report quarantine settled server task as failed; original completion retained",
                {{"task", report.taskID}});
    if (stored) {
      if (auto st = terminalReports->acknowledge(queued); !st) {
        logger.Error("acknowledge terminal report quarantine failure compensation",
                     {{"task", report.taskID}, {"error", st.error()}});
        // The server has the failure, but its entry is still queued. The running pass never listed
        // it and may report nothing remaining, after which the loop arms no timer; the wake-up
        // makes sure another pass sees it.
        signalTerminalReportReplay();
      }
    }
    return true;
  }
  logger.Error("terminal report quarantine failure compensation was not accepted",
               {{"task", report.taskID}, {"error", sent.error()}});
  if (!stored) return true;
  if (support::terminalReportPermanentRejection(sent.error()).second) {
    // Refused for good: sending it again cannot help, and only a log of it
    // remains (the completion stays in quarantine).
    if (auto st = terminalReports->acknowledge(queued); !st) {
      logger.Error("acknowledge terminal report quarantine failure compensation",
                   {{"task", report.taskID}, {"error", st.error()}});
    }
  } else {
    signalTerminalReportReplay();
  }
  return true;
}

// Counting starts with all listed entries as remaining, and each settled one is taken off. Entries
// skipped because the context ended, the mark was held or the send failed therefore need no
// bookkeeping. With five listed, four sent and one found gone, the result is 4 delivered and 0
// remaining.
support::terminalReportReplayResult Daemon::replayPendingTerminalReports(const Context& ctx) {
  if (!terminalReports) return {};
  auto listing = terminalReports->list();
  if (listing.err) logger.Error("load pending terminal reports", {{"error", listing.err}});
  // Said once: the file is out of the queue from now on.
  for (const auto& aside : listing.setAside) {
    logger.Error("unreadable terminal report moved aside",
                 {{"file", aside.fileName}, {"moved_to", aside.movedTo}, {"error", aside.reason}});
  }
  if (listing.entries.empty()) return {listing.err ? 1 : 0, 0};

  // Guards the counts, which deliver changes from several worker threads at once.
  std::mutex countMu;
  support::terminalReportReplayResult counts{int(listing.entries.size()), 0};
  auto deliver = [&](const pendingTerminalTaskReport& entry) {
    if (ctx.Done()) return;
    auto [release, marked] = beginTerminalReportDelivery(entry.report.taskID);
    if (!marked) return;  // a live delivery has it; a later pass retries
    Error outcome;
    bool handled = false;
    bool skipped = false;
    // The listing may be older than a live delivery that sent and
    // acknowledged this report before the mark was taken here.
    switch (terminalReports->currentState(entry)) {
      case support::terminalReportStore::entryState::kGone:
        skipped = handled = true;
        break;
      case support::terminalReportStore::entryState::kChanged:
        // The file no longer matches the listed report, so sending the listed one would be out of
        // date. It stays counted, and a later pass lists it afresh.
        skipped = true;
        break;
      case support::terminalReportStore::entryState::kPending:
        break;
    }
    if (!skipped) {
      if (auto st = sendTerminalTaskReport(ctx, {}, entry.report); !st) {
        outcome = st.error();
        handled = handleTerminalReportDeliveryError(ctx, outcome, entry);
      } else if (auto ack = terminalReports->acknowledge(entry); !ack) {
        // Accepted but still queued: handled stays false, so the entry counts as remaining and
        // will be sent again.
        outcome = ack.error();
      }
    }
    release();
    std::lock_guard lock(countMu);
    if (skipped) {
      if (handled) counts.remaining--;
    } else if (!outcome) {
      counts.remaining--;
      counts.delivered++;
    } else if (handled) {
      counts.remaining--;
    } else {
      logger.Warn("pending terminal report remains queued",
                  {{"task", entry.report.taskID}, {"kind", int(entry.report.kind)}, {"error", outcome}});
    }
  };

  // With no buffer, a send returns only when a worker takes the entry. Later entries can thus wait
  // a long time after the listing, which is why deliver checks their state again.
  Chan<pendingTerminalTaskReport> handoff(0);
  const size_t n = std::min(listing.entries.size(), support::kTerminalReportReplayWorkers);
  std::vector<std::thread> workers;
  workers.reserve(n);
  Error refused;
  for (size_t i = 0; i < n; ++i) {
    auto worker = StartThread([&] {
      // Only the close ends a worker: an entry it takes is always looked at
      // (and skipped when ctx has ended).
      while (auto entry = handoff.recv(Background())) deliver(*entry);
    });
    if (!worker) {
      refused = worker.error();
      break;
    }
    workers.push_back(std::move(*worker));
  }
  if (workers.empty()) {
    // Without a helper thread this one delivers them, one after another.
    logger.Warn("terminal report replay delivers on its own thread: no worker thread", {{"error", refused}});
    for (const auto& entry : listing.entries) deliver(entry);
  } else {
    for (const auto& entry : listing.entries) {
      if (!handoff.send(ctx, entry)) break;
    }
  }
  // Must come before the joins: the workers receive with a background context, so the end of ctx
  // alone would not stop them. The joins must come before the return, since the workers use this
  // function's locals by reference.
  handoff.close();
  for (auto& w : workers) w.join();

  // All listed entries are settled, but the failed listing may have missed some; a count of 1
  // makes the loop try again.
  if (listing.err && counts.remaining == 0) counts.remaining = 1;
  return counts;
}

void Daemon::terminalReportReplayLoop(const Context& ctx) {
  if (terminalReports) {
    Error err;
    auto others = terminalReports->otherNamespaceStats(&err);
    if (err) {
      logger.Warn("scan terminal report namespaces", {{"error", err}});
    } else {
      for (const auto& o : others) {
        logger.Warn("terminal reports exist for a different daemon identity; not replaying",
                    {{"namespace", o.name},
                     {"pending_count", o.stats.PendingCount},
                     {"pending_bytes", o.stats.PendingBytes},
                     {"failed_count", o.stats.FailedCount},
                     {"failed_bytes", o.stats.FailedBytes}});
      }
    }
  }

  auto timer = clock->NewTimer(Duration::zero());
  Duration backoff = support::kTerminalReportReplayBackoff;
  while (true) {
    // The result is the index of the case that fired, 0 for the timer and 1 for the wake-up, so
    // the order here must match the test below. No value means the context ended.
    auto fired = Select(ctx, {TimerCase(*timer), RecvCase(*terminalReportWakeup)});
    if (!fired) {
      timer->Stop();
      return;
    }
    if (*fired == 1) {
      // Re-arming drops an expiry not yet taken.
      timer->Reset(Duration::zero());
      backoff = support::kTerminalReportReplayBackoff;
      continue;
    }
    auto result = replayPendingTerminalReports(ctx);
    if (result.delivered > 0) {
      logger.Info("replayed pending terminal reports",
                  {{"delivered", result.delivered}, {"remaining", result.remaining}});
    }
    if (result.remaining > 0) {
      timer->Reset(backoff);
      // Doubled after it is used: the first unfinished pass waits 5 s and leaves 10 s for the
      // next, and 160 s becomes 300 s rather than 320 s.
      backoff = std::min<Duration>(2 * backoff, support::kTerminalReportReplayMaxBackoff);
    } else {
      backoff = support::kTerminalReportReplayBackoff;
    }
  }
}

}  // namespace kelm::daemon
