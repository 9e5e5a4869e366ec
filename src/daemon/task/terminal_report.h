#pragma once
// The terminal report of a task: the one record that carries how a claimed
// task ended ("complete" or "fail") to the server. The task runner builds
// it; the live delivery and the durable report queue (daemon/support/
// terminal_report_queue.h) carry it. A plain value: copy it freely.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kelm::daemon::task {

// 1 complete, 2 fail; no other value is valid.
using terminalTaskReportKind = std::uint8_t;
inline constexpr terminalTaskReportKind kTerminalReportComplete = 1;
inline constexpr terminalTaskReportKind kTerminalReportFail = 2;

// Members in the order the rest of the daemon knows them. Two reports are
// equal when all eleven members are equal.
struct terminalTaskReport {
  terminalTaskReportKind kind = 0;
  std::string taskID;          // must not be blank
  std::string output;          // complete only: the agent's final text
  std::string branchName;      // the branch the run left its work on
  std::string errorMessage;    // fail only: the failure's text
  std::string sessionID;       // a session a later run may resume
  std::string workDir;         // the run's work directory
  std::string durableWorkDir;  // the work directory that outlives the run
  std::string failureReason;   // fail only: the failure reason code
  bool sessionRolloutMissing = false;
  std::string retiredSessionID;  // a session the run retired

  friend bool operator==(const terminalTaskReport&, const terminalTaskReport&) = default;
};

// The pauses between the attempts of a terminal report's delivery: 4, 8,
// 16, 32 and 64 s, so at most six attempts within 124 s of pauses.
inline const std::vector<std::chrono::nanoseconds>& terminalReportRetryDelays() {
  using namespace std::chrono_literals;
  static const std::vector<std::chrono::nanoseconds> delays = {4s, 8s, 16s, 32s, 64s};
  return delays;
}

}  // namespace kelm::daemon::task
