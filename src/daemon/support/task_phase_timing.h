#pragma once
// The task phase recorder: a stopwatch per handled task that logs, the first
// time the task reaches each named phase, how long it took since the
// previous recorded phase and since the task was taken on ("task phase
// recorded", info, with task_phase, phase_elapsed_ms and total_elapsed_ms).
// The log then shows where a task spends its time.
//
// Use, for the task handler and the pipeline:
//  - the handler makes one recorder per claimed task as it takes it on
//    (newTaskPhaseRecorder with the task's logger and the wall clock), puts
//    it into the task's context with withTaskPhaseRecorder, marks
//    taskPhaseClaimed at once and taskPhaseFinished on every way out;
//  - preparation, the run and the message reader mark their phases through
//    markTaskPhase(ctx, phase), which does nothing when the context carries
//    no recorder. The reader may mark "first_output_received" and
//    "first_tool_use" for every qualifying message: only the first counts.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"

namespace kelm::daemon::support {

// The name of a phase.
using taskPhase = std::string_view;

// The phases the task runner marks, in the order they normally occur.
inline constexpr taskPhase taskPhaseClaimed = "claimed";                  // the handler took the task on
inline constexpr taskPhase taskPhasePrepareStarted = "prepare_started";   // preparation begins
inline constexpr taskPhase taskPhaseSkillsReady = "skills_ready";         // skill bundles in place
inline constexpr taskPhase taskPhaseEnvironmentReady = "environment_ready";  // prepared or reused
inline constexpr taskPhase taskPhaseRuntimeStarted = "runtime_started";   // the backend started the run
// The first agent message that is "text" or "thinking" with content,
// "error", "tool-use" or "tool-result".
inline constexpr taskPhase taskPhaseFirstOutputReceived = "first_output_received";
inline constexpr taskPhase taskPhaseFirstToolUse = "first_tool_use";      // the first "tool-use" message
inline constexpr taskPhase taskPhaseTurnCompleted = "turn_completed";     // the result, retries included, settled
inline constexpr taskPhase taskPhaseFinished = "finished";                // the handler returns

// What one Mark recorded. The zero sample (empty phase, zero durations)
// means nothing was recorded.
struct taskPhaseSample {
  std::string Phase;
  std::chrono::nanoseconds PhaseElapsed{0};  // since the previous recorded phase
  std::chrono::nanoseconds TotalElapsed{0};  // since the recorder was made

  friend bool operator==(const taskPhaseSample&, const taskPhaseSample&) = default;
};

// One task's stopwatch. Safe for concurrent use: the task's own thread and
// the message reader's thread mark phases at the same time.
class taskPhaseRecorder {
 public:
  // logger may be absent (phases are still recorded and returned); now is
  // the clock, read only inside Mark; start is when the task was taken on,
  // and also the first "previous" time.
  taskPhaseRecorder(std::optional<Logger> logger, std::function<TimePoint()> now, TimePoint start);

  // Records phase the first time it is marked: under the lock, reads the
  // clock, measures from the previous recorded phase and from the start,
  // makes this the previous phase and logs "task phase recorded" with both
  // times in whole milliseconds (64-bit, the remainder truncated). A phase
  // marked before gives the zero sample: nothing is logged and the previous
  // time does not move.
  taskPhaseSample Mark(taskPhase phase);

 private:
  std::optional<Logger> logger_;
  std::function<TimePoint()> now_;
  std::mutex mu_;
  TimePoint started_;              // under mu_ (set once)
  TimePoint previous_;             // under mu_
  std::set<std::string, std::less<>> marked_;  // under mu_
};

// A recorder for a task taken on now: it reads clock (the wall clock in a
// running daemon) and starts at its current time. clock must outlive the
// recorder.
std::shared_ptr<taskPhaseRecorder> newTaskPhaseRecorder(std::optional<Logger> logger, Clock& clock = RealClock());

// Mark on a recorder that may be absent: null gives the zero sample.
taskPhaseSample markTaskPhase(taskPhaseRecorder* recorder, taskPhase phase);

// The private context key under which the task handler keeps the recorder.
inline constexpr std::string_view taskPhaseRecorderContextKey = "daemon.taskPhaseRecorder";

// ctx with recorder stored under taskPhaseRecorderContextKey. The context
// shares ownership of the recorder.
Context withTaskPhaseRecorder(const Context& ctx, std::shared_ptr<taskPhaseRecorder> recorder);
// The recorder ctx carries, or null. Valid as long as ctx (or another
// holder of the recorder) lives.
taskPhaseRecorder* taskPhaseRecorderFromContext(const Context& ctx);
// markTaskPhase on the recorder ctx carries; the zero sample when none.
taskPhaseSample markTaskPhase(const Context& ctx, taskPhase phase);

}  // namespace kelm::daemon::support
