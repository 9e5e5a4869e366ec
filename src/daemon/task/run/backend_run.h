#pragma once
// One agent run from Execute to its Result, and the pieces around it:
//  - Daemon::executeAndDrain (declared in daemon/lifecycle/daemon.h, "backend run and
//    message streaming" block; task/backend_run.cpp) starts the backend,
//    relays the session's messages to the server as numbered
//    TaskMessageData batches, pins the agent's session id, starts mid-run
//    guidance and the idle watchdog, and returns exactly one Result;
//  - Daemon::runIdleWatchdog (task/idle_watchdog.cpp) stops a run that
//    shows no activity for too long;
//  - the pure helpers below, which the task runner and the fresh-session
//    retry use as well (mergeUsage, annotateCodexRetiredCompaction).
//
// Every function here is safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agent/backend.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm::daemon::task {

using namespace std::chrono_literals;

// What one executeAndDrain gives back. err is set only when the backend
// could not start (Execute failed, explained by agent::ExplainExecError);
// result is then empty and toolCalls 0. Every other ending (the agent's own
// result, cancellation, the run deadline, the watchdog) is a result with no
// error.
struct backendRunOutcome {
  agent::Result result;
  int32_t toolCalls = 0;  // "tool-use" messages the agent sent in this run
  Error err;
};

// Timing of a run (all on the daemon's clock).
inline constexpr Duration kRunDeadlineGrace = 30s;          // past the agent timeout
inline constexpr Duration kResultHandoverBudget = 30s;      // after a watchdog stop or cancellation
inline constexpr Duration kDrainWait = 10s;                 // for the drain worker after the run
inline constexpr Duration kDrainWaitAfterCancel = 12s;      // more, after cancelling the drain
inline constexpr Duration kTaskMessagesFlushInterval = 500ms;
inline constexpr Duration kTaskMessagesPostTimeout = 5s;    // one batch POST, no retry
inline constexpr Duration kPinSessionTimeout = 5s;
inline constexpr Duration kCodexRolloutPollInterval = 50ms;
inline constexpr Duration kIdleWatchdogMaxTick = 300s;
// The agent text in the "agent" debug line is cut to this many bytes.
inline constexpr std::size_t kAgentLogTextLimit = 200;

// The errors of the outcomes made up when a run ends without a result of
// its own (status "cancelled" and "timeout"; "idle_watchdog" uses
// idleWatchdogReason).
inline constexpr std::string_view kUpstreamCancelledError =
    "task cancelled by upstream context (server cancel or daemon shutdown)";
inline constexpr std::string_view kDrainTimeoutError = "agent did not produce result within drain timeout";
inline constexpr std::string_view kIdleWatchdogStatus = "idle_watchdog";

// Token usage of two runs of one task together. An empty first map gives
// the second unchanged, an empty second map the first; otherwise every model
// of both, a model in both with each of its five counters summed.
std::map<std::string, agent::TokenUsage> mergeUsage(const std::map<std::string, agent::TokenUsage>& a,
                                                    const std::map<std::string, agent::TokenUsage>& b);

// The error of a run the watchdog stopped: "agent produced no new messages
// for LIMIT and message queue was empty; force-stopped by idle watchdog",
// LIMIT as a Go duration ("2h0m0s").
std::string idleWatchdogReason(Duration limit);

// text for a log line: every line feed replaced by a blank, surrounding
// white space trimmed, and when longer than n bytes its first n bytes
// followed by "…". The cut is at byte n exactly, so it may split a
// character (the log writer escapes what is not valid UTF-8).
std::string truncateLog(std::string_view text, std::size_t n);

// text followed by an explanation of the retired compaction endpoint when
// provider (trimmed, lower-cased) is "codex" and
// agent::CodexRetiredCompactionError recognises text; otherwise text
// unchanged. Applied to the comment of a failed run.
std::string annotateCodexRetiredCompaction(std::string_view text, std::string_view provider);

// Whether the Codex rollout of sessionID is present in codexHome: true at
// once when either is empty or the file is already there; otherwise checks
// every 50 ms on clock, true as soon as it appears; when ctx ends first, the
// answer of one last check.
bool waitCodexRolloutPresent(const Context& ctx, const std::string& codexHome, const std::string& sessionID,
                             Clock& clock = RealClock());

// The watchdog's check interval: half of the tool limit when that is
// positive and below the idle limit, else half of the idle limit; at most
// 300 s; the base itself when half of it is not positive.
Duration idleWatchdogTickInterval(Duration idle, Duration tool);

}  // namespace kelm::daemon::task
