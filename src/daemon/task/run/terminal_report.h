#pragma once
// The terminal report of a task: the one record that carries how a claimed
// task ended ("complete" or "fail") to the server. The task runner builds
// it; the live delivery (Daemon::reportTerminalTask) and the durable report
// queue (daemon/support/terminal_report_queue.h) carry it. A plain value:
// copy it freely.
//
// Also here: the errors a task run returns that decide the failure reason
// of its report (taskRunFailureReason).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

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

// The live delivery's limit: 6 minutes, counted on a context that keeps the
// caller's values but not its cancellation.
inline constexpr std::chrono::seconds kTerminalReportDeliveryLimit{360};

// "task preparation timed out": the cause of a preparation that ran past
// its limit. Test with Is.
const Error& errTaskPreparationTimedOut();
// "skill bundle unavailable": a skill bundle of the task could not be had.
// Test with Is.
const Error& errSkillBundleUnavailable();

// A failure to prepare or reuse the execution environment. Its text is the
// cause's text, and unwrapping it gives the cause. Find it with As.
class environmentSetupError : public ErrorNode {
 public:
  explicit environmentSetupError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  const Error& cause() const { return cause_; }

 private:
  Error cause_;
};

// A local-directory task's worktree that could not be finalised and stays
// in place; same shape as environmentSetupError.
class worktreePreservedError : public ErrorNode {
 public:
  explicit worktreePreservedError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  const Error& cause() const { return cause_; }

 private:
  Error cause_;
};

// The failure reason of a run error, the first that applies, each found
// anywhere in the error's chain: "invalid_task_identity"
// (errInvalidTaskIdentity), "timeout" (errTaskPreparationTimedOut),
// "skill_bundle_unavailable" (errSkillBundleUnavailable),
// "runtime_cli_timeout" (execenv::ErrOpenclawCLITimeout),
// "environment_prepare_failed" (an environmentSetupError); otherwise the
// classifier's code for the error's text (agent::Classify).
std::string taskRunFailureReason(const Error& err);

}  // namespace kelm::daemon::task
