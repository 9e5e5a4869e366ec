#pragma once
// The first stretch of a task run: everything from the claimed task up to
// the server's confirmation that the task started and the first progress
// line. Daemon::prepareTaskRun (daemon.h) runs it and hands the launch
// stretch one preparedTaskRun: the launch command, the prepared (or reused)
// execution environment, the per-provider values and the stack of releases
// that every acquisition pushed.
//
// Releases. Each step that takes something (a mark, a lock, a server, a
// subscription, a temporary directory) pushes its release at once, so the
// run gives back exactly what it got, on every way out. The stack runs last
// pushed first; that order is the fixed clean-up order of a run, and the
// launch stretch pushes its own releases on top. The first release pushed
// (and so the last to run) cancels the preparation context and rewrites the
// error of a preparation that ran past its limit. A release that fails logs
// and the next one still runs; only the local-worktree finalization changes
// the run's error.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/config.h"
#include "daemon/execenv/prepare/environment.h"
#include "daemon/execenv/openclaw/openclaw_config.h"
#include "daemon/execenv/prepare/task_context.h"
#include "daemon/support/local_directory.h"
#include "daemon/task/run/task_runner.h"
#include "daemon/api/task_record.h"
#include "daemon/waits.h"
#include "daemon/api/wire_record.h"

namespace kelm::daemon::task {

// One release: it may look at and change the run's outcome as it unwinds.
using taskRunRelease = std::function<void(TaskResult& result, Error& err)>;

// The release stack of one run. Requires external synchronisation (the run's
// own thread uses it).
class taskRunReleases {
 public:
  taskRunReleases() = default;
  taskRunReleases(const taskRunReleases&) = delete;
  taskRunReleases& operator=(const taskRunReleases&) = delete;
  // Runs whatever is still pushed, on a scratch outcome.
  ~taskRunReleases();

  // name says what the release gives back ("temp dir", "claim" …); it only
  // reaches the observer.
  void push(std::string name, taskRunRelease release);
  // Sets the observer (task_runner.h) of the releases run from now on
  // (empty: none).
  void observe(taskRunReleaseObserver observer) { observer_ = std::move(observer); }
  // Runs every release once, last pushed first, on the outcome; afterwards
  // the stack is empty.
  void unwind(TaskResult& result, Error& err);
  size_t size() const { return stack_.size(); }

 private:
  std::vector<std::pair<std::string, taskRunRelease>> stack_;
  taskRunReleaseObserver observer_;
};

// The command that starts the agent program.
struct taskLaunch {
  AgentEntry entry;                 // entry.Path is the executable
  std::string version;              // the version the launch will run
  std::vector<std::string> prefix;  // fixed arguments before the backend's own
  bool runtimeProfile = false;      // a custom runtime-profile command is used
};

// The per-provider values handed to the environment and to the launch.
struct taskProviderValues {
  std::string codexVersion;
  std::string openclawBin;
  RawJSON mcpConfig;  // the task's merged MCP configuration
  std::string cursorMcpAuthSource;
  std::string openclawMode;
  execenv::OpenclawGatewayPin openclawGateway;  // carries a secret: never log it
  std::optional<std::vector<std::string>> codexCustomArgs;
  std::string hermesSourceHome;
  bool hermesSourceMustExist = false;
  std::optional<std::map<std::string, std::string>> hermesEnv;
  std::string hermesMemoryStore;
  std::string hermesSessionStore;
  std::optional<std::map<std::string, std::string>> reasonixEnv;
};

// A prepared run. Owned through a unique_ptr: the releases point into it,
// so it never moves. The owner must call finish exactly once; dropping an
// unfinished run still runs the releases (on a scratch outcome).
struct preparedTaskRun {
  Context taskCtx;  // the task's context, as the run was given it
  Task task;        // the run's copy, skill bundles resolved
  std::string provider;
  int slot = 0;
  Logger logger;  // the task's logger

  taskLaunch launch;
  taskProviderValues values;
  execenv::TaskContextForEnv envTask;  // the task as the environment sees it
  std::optional<support::localDirectoryAssignment> assignment;
  std::string stableRoot;  // the task's own environment root
  execenv::Environment env;
  bool reused = false;   // env is the prior work directory's
  std::string tempDir;   // the task's private temporary directory, locked
  bool supplementAccepted = false;
  std::shared_ptr<wakeupQueue> supplementSignal;  // set when accepted
  bool prepared = false;  // the start call succeeded

  // Declared last: destroyed first, while the members its releases use
  // still live.
  taskRunReleases releases;

  // Runs the releases on outcome and returns what they left of it.
  taskRunOutcome finish(taskRunOutcome outcome);
};

// The task context for the environment, built from the task after its skill
// bundles were resolved; provider filters the disabled runtime skills.
execenv::TaskContextForEnv taskContextForEnv(const Task& task, const std::string& provider);

// The timeout rewrite of a run's way out: when err is set, the preparation
// had not completed (prepared false), err does not wrap
// errTaskStartClaimRejected and the preparation context ended with the cause
// errTaskPreparationTimedOut (prepCause), the replacement error "task
// preparation timed out after <limit>" (wrapping errTaskPreparationTimedOut;
// the result must then be emptied); otherwise none and err stands. A
// cancelled task is no timeout.
std::optional<Error> preparationTimeoutRewrite(const Error& err, bool prepared, const Error& prepCause,
                                               Duration limit);

// The waiting text of a worktree snapshot held by another task:
// "local_directory <path>", and " (held by task <first 8 characters of the
// holder id>)" when a holder is known.
std::string snapshotWaitingText(const std::string& absPath, const std::string& holderID);

}  // namespace kelm::daemon::task
