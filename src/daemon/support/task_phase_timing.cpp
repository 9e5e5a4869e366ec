/*
 * Measures the phases of a task against two moving points, the start and the last recorded phase,
 * and logs each phase once. The context functions only find the recorder; all of them end in Mark,
 * which does the work under one lock.
 */
#include "daemon/support/task_phase_timing.h"

#include <chrono>
#include <utility>

namespace kelm::daemon::support {

taskPhaseRecorder::taskPhaseRecorder(std::optional<Logger> logger, std::function<TimePoint()> now, TimePoint start)
    : logger_(std::move(logger)), now_(std::move(now)), started_(start), previous_(start) {}

taskPhaseSample taskPhaseRecorder::Mark(taskPhase phase) {
  // Held until the record is logged, so records also appear in the order of their times. The log
  // handler must not mark the same recorder, as the mutex is not recursive.
  std::lock_guard lock(mu_);
  if (marked_.contains(phase)) return {};
  // Read inside the lock, so two threads marking at once record in the
  // order their times were taken and no phase measures backwards.
  const TimePoint t = now_();
  // Taken before previous_ moves. With marks 40 ms and 250 ms after the start, the second gives
  // 210 ms and 250 ms.
  taskPhaseSample s{std::string(phase), t - previous_, t - started_};
  marked_.emplace(phase);
  previous_ = t;
  if (logger_) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    logger_->Info("task phase recorded",
                  {{"task_phase", phase},
                   {"phase_elapsed_ms", static_cast<int64_t>(duration_cast<milliseconds>(s.PhaseElapsed).count())},
                   {"total_elapsed_ms", static_cast<int64_t>(duration_cast<milliseconds>(s.TotalElapsed).count())}});
  }
  return s;
}

std::shared_ptr<taskPhaseRecorder> newTaskPhaseRecorder(std::optional<Logger> logger, Clock& clock) {
  return std::make_shared<taskPhaseRecorder>(std::move(logger), [&clock] { return clock.Now(); }, clock.Now());
}

taskPhaseSample markTaskPhase(taskPhaseRecorder* recorder, taskPhase phase) {
  if (recorder == nullptr) return {};
  return recorder->Mark(phase);
}

Context withTaskPhaseRecorder(const Context& ctx, std::shared_ptr<taskPhaseRecorder> recorder) {
  // The type stored here must stay the one taskPhaseRecorderFromContext asks for.
  return WithValue(ctx, taskPhaseRecorderContextKey, std::move(recorder));
}

taskPhaseRecorder* taskPhaseRecorderFromContext(const Context& ctx) {
  const auto* held = ctx.ValueAs<std::shared_ptr<taskPhaseRecorder>>(taskPhaseRecorderContextKey);
  return held != nullptr ? held->get() : nullptr;
}

taskPhaseSample markTaskPhase(const Context& ctx, taskPhase phase) {
  return markTaskPhase(taskPhaseRecorderFromContext(ctx), phase);
}

}  // namespace kelm::daemon::support
