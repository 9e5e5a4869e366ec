#pragma once
// The task runner: the one operation that executes a claimed task from
// preparation to the agent's result. The daemon holds one (its runner
// field); the task worker reaches it only through this interface, so
// replacing the runner replaces the whole run.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/api_records.h"
#include "daemon/task_record.h"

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

// Implementations are called concurrently, once per running task.
class taskRunner {
 public:
  virtual ~taskRunner() = default;
  // Runs task with the agent program of provider in task slot `slot`.
  virtual Result<TaskResult> run(const Context& ctx, const Task& task, const std::string& provider, int slot,
                                 const Logger& logger) const = 0;
};

using taskRunFunc =
    std::function<Result<TaskResult>(const Context&, const Task&, const std::string&, int, const Logger&)>;

// A taskRunner that calls fn with the same arguments and returns its result
// unchanged.
class taskRunnerFunc final : public taskRunner {
 public:
  explicit taskRunnerFunc(taskRunFunc fn) : fn_(std::move(fn)) {}
  Result<TaskResult> run(const Context& ctx, const Task& task, const std::string& provider, int slot,
                         const Logger& logger) const override {
    return fn_(ctx, task, provider, slot, logger);
  }

 private:
  taskRunFunc fn_;
};

}  // namespace kelm::daemon::task
