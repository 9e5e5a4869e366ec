// The launch stretch's decisions.
#include "daemon/task/run/task_launch.h"

#include "daemon/config.h"
#include "daemon/execenv/prepare/environment.h"
#include "daemon/execenv/worktree/local_worktree.h"
#include "daemon/support/local_directory.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {

bool resumeSessionHomeReachable(std::string_view provider, const execenv::Environment& env, bool reused) {
  if (provider != "hermes") return true;
  // With a store set, reused no longer matters: a reused work directory beside a store without
  // history still answers false.
  if (!env.HermesSessionStore.empty()) return env.HermesSessionHistoryPresent;
  return reused;
}

bool resumeChecksPiCwd(std::string_view provider, bool runtimeProfile) { return provider == "pi" && !runtimeProfile; }

std::vector<PromptOption> taskPromptOptions(const Task& task,
                                            const std::optional<support::localDirectoryAssignment>& assignment,
                                            const execenv::Environment& env) {
  std::vector<PromptOption> out;
  // The assignment is tested first because the calls after it read through the optional. An issue
  // task, with an empty ChatSessionID, gets no option even in the same directory.
  if (assignment && !assignment->UsesWorktree() && !task.ChatSessionID.empty()) {
    out.push_back(WithSharedLocalDirectory());
  }
  // LocalWorktree may be null, so it is tested before its conflicts are read. A worktree without
  // conflicts adds no option.
  if (env.LocalWorktree && !env.LocalWorktree->ReplayConflicts.empty()) {
    out.push_back(WithWorktreeReplayConflicts(env.LocalWorktree->ReplayConflicts));
  }
  return out;
}

std::string requestedTaskModel(const Task& task, const AgentEntry& entry) {
  // An agent record with an empty Model does not hide the configured one; it falls through to
  // entry.Model.
  if (task.Agent && !task.Agent->Model.empty()) return task.Agent->Model;
  return entry.Model;
}

// The inputs are taken by value and moved into the result, so a caller that still needs them
// passes a copy. The task is only read.
agent::Config taskBackendConfig(const Task& task, taskBackendInputs in) {
  agent::Config c;
  c.ExecutablePath = std::move(in.executablePath);
  c.CLIVersion = std::move(in.launchVersion);
  c.Env = std::move(in.env);
  c.Logger = std::move(in.logger);
  c.TaskID = task.ID;
  c.RuntimeID = task.RuntimeID;
  c.DaemonVersion = std::move(in.daemonVersion);
  c.CodexVersion = std::move(in.codexVersion);
  c.BuiltinRuntime = !in.runtimeProfile;
  c.LaunchPrefix = std::move(in.launchPrefix);
  return c;
}

// Comment, SessionID and the failure fields keep their defaults.
TaskResult quickActionsRefusalResult(const execenv::Environment& env) {
  TaskResult r;
  r.Status = "completed";
  r.WorkDir = env.WorkDir;
  r.EnvRoot = env.RootDir;
  return r;
}

}  // namespace kelm::daemon::task
