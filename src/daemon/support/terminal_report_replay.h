#pragma once
// Delivery outcomes and replay of queued terminal reports (methods of
// Daemon, declared in daemon/lifecycle/daemon.h; the queue is terminal_report_queue.h).
//
// handleTerminalReportDeliveryError decides what a failed delivery means.
// Only a permanent refusal (a 4xx other than 401, 407, 408, 429 and a 404
// without "task not found"; see terminalReportPermanentRejection) counts: it is
// recorded in the report's file, and at the quarantine threshold (3 refusals
// spanning at least 600 s) the report moves to "failed". A quarantined
// completion (unless the server said the task does not exist) is then
// settled on the server with a compensating failure, reason
// "agent_error.unknown". That failure is itself queued before it is sent,
// so an outage or a restart during its retries cannot leave the server's
// task open: it is acknowledged once accepted or refused for good, and
// otherwise stays queued for the replay (which is woken).
//
// replayPendingTerminalReports makes one pass: every listed report is
// handed to one of at most four delivery workers, sent once (no retries),
// and acknowledged when accepted. A report whose task holds the in-flight
// mark (a live delivery) is left for a later pass, and one that a live
// delivery sent and acknowledged since the listing is not sent again.
// Delivery is at least once: a report accepted by the server whose
// acknowledgement did not happen (a crash in between) is sent once more.
//
// terminalReportReplayLoop runs a pass at once, then, while reports remain,
// after 5, 10, 20, 40, 80, 160 and 300 s and every 300 s after that. A
// wake-up restarts that sequence with an immediate pass; when a pass leaves
// nothing the loop arms no timer and waits for a wake-up only.

#include <chrono>
#include <cstddef>

namespace kelm::daemon::support {

// What one replay pass left: reports still queued (at least 1 while the
// listing reports a failure, so the loop keeps retrying) and reports
// delivered and acknowledged.
struct terminalReportReplayResult {
  int remaining = 0;
  int delivered = 0;
};

inline constexpr std::size_t kTerminalReportReplayWorkers = 4;
inline constexpr std::chrono::seconds kTerminalReportReplayBackoff{5};
inline constexpr std::chrono::seconds kTerminalReportReplayMaxBackoff{300};
// The failure reason of the compensating failure of a quarantined
// completion.
inline constexpr const char* kQuarantineCompensationReason = "agent_error.unknown";

}  // namespace kelm::daemon::support
