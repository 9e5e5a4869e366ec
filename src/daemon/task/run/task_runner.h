#pragma once
// The task runner: the one operation that executes a claimed task from
// preparation to the agent's result. The daemon holds one (its runner
// field); the task worker reaches it only through this interface, so
// replacing the runner replaces the whole run.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/api/api_records.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {

// The outcome of one run, as the terminal report and the usage report read
// it. A result may be partly filled when the runner also returns an error.
struct TaskResult {
  std::string Status;  // "completed", "blocked" or "cancelled"
  std::string Comment;
  std::string BranchName;
  std::string EnvType;
  std::string SessionID;
  std::string WorkDir;
  std::string DurableWorkDir;
  std::string EnvRoot;
  std::string FailureReason;
  bool SessionRolloutMissing = false;
  std::string RetiredSessionID;
  std::vector<TaskUsageEntry> Usage;
};

// What one run gives back: the result and the run's error together, not
// one or the other. A failed run still names the branch and the work
// directories it left behind, and the task worker puts them into the
// failure report or the cancellation acknowledgement; an error-or-value
// type would lose them. err is empty for a run that produced its result.
struct taskRunOutcome {
  TaskResult result;
  Error err;
};

// Told after each release of a run's way out ran (task_preparation.h):
// the release's name and the outcome as that release left it. Lets a test
// see the clean-up order and what each step had done by then; a running
// daemon sets none.
using taskRunReleaseObserver =
    std::function<void(std::string_view release, const TaskResult& result, const Error& err)>;

// Implementations are called concurrently, once per running task.
class taskRunner {
 public:
  virtual ~taskRunner() = default;
  // Runs task with the agent program of provider in task slot `slot`. ctx
  // is the task's run context: the task worker cancels it when the server
  // ends the task, and the daemon's shutdown cancels it too.
  virtual taskRunOutcome run(const Context& ctx, const Task& task, const std::string& provider, int slot,
                             const Logger& logger) const = 0;
};

using taskRunFunc =
    std::function<taskRunOutcome(const Context&, const Task&, const std::string&, int, const Logger&)>;

// A taskRunner that calls fn with the same arguments and returns its result
// unchanged.
class taskRunnerFunc final : public taskRunner {
 public:
  explicit taskRunnerFunc(taskRunFunc fn) : fn_(std::move(fn)) {}
  taskRunOutcome run(const Context& ctx, const Task& task, const std::string& provider, int slot,
                     const Logger& logger) const override {
    return fn_(ctx, task, provider, slot, logger);
  }

 private:
  taskRunFunc fn_;
};

}  // namespace kelm::daemon::task
