#pragma once
// The launch stretch of a task run: the decisions taken between the
// server's confirmation of the start and the agent's first message, as pure
// functions of the prepared run, so each rule can be checked without
// starting an agent. Safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backend.h"
#include "daemon/task/prompt/prompt.h"
#include "daemon/task/run/task_runner.h"

namespace kelm::daemon {
struct AgentEntry;
struct Task;
}  // namespace kelm::daemon
namespace kelm::daemon::execenv {
struct Environment;
}
namespace kelm::daemon::support {
struct localDirectoryAssignment;
}

namespace kelm::daemon::task {

// Whether the agent's session home can still hold the prior session. Only
// Hermes keeps it apart from the work directory: with a session store the
// answer is whether the store holds history, without one whether the work
// directory was reused. Every other provider: yes (the work-directory check
// of the gate decides).
bool resumeSessionHomeReachable(std::string_view provider, const execenv::Environment& env, bool reused);

// Whether the gate must check that a pi session's recorded working
// directory exists: pi refuses to resume without it, unless the launch goes
// through a custom runtime-profile command, which may run pi elsewhere.
bool resumeChecksPiCwd(std::string_view provider, bool runtimeProfile);

// The prompt options of a run, in this order: the shared-directory option
// for a chat task (ChatSessionID set) working in the user's directory in
// place (an assignment that does not use a worktree; chat runs do not take
// the directory's lock), then the replay-conflicts option when the local
// worktree reports unmerged paths.
std::vector<PromptOption> taskPromptOptions(const Task& task,
                                            const std::optional<support::localDirectoryAssignment>& assignment,
                                            const execenv::Environment& env);

// The model the task asks for: the agent's own, else the one configured for
// the provider's program (entry.Model); empty when neither names one.
std::string requestedTaskModel(const Task& task, const AgentEntry& entry);

// What taskBackendConfig takes besides the task.
struct taskBackendInputs {
  std::string executablePath;  // the launch's executable
  std::string launchVersion;   // the version the launch runs
  std::map<std::string, std::string> env;  // the agent's environment
  Logger logger;               // the daemon's
  std::string daemonVersion;   // the program's own version
  std::string codexVersion;
  bool runtimeProfile = false;  // launched through a custom runtime-profile command
  std::vector<std::string> launchPrefix;  // Hermes: after its profile selectors were taken out
};

// The backend's configuration for task: BuiltinRuntime exactly when no
// custom runtime-profile command launches it; the provider is left for
// agent::ResolveBackend to set.
agent::Config taskBackendConfig(const Task& task, taskBackendInputs in);

// The answer to a quick-actions refresh task (RegenerateQuickActionsFor
// set), which only an older server still sends: "completed" with an empty
// comment, naming the work directory and environment root, so the server
// stops offering it and no agent runs.
TaskResult quickActionsRefusalResult(const execenv::Environment& env);

}  // namespace kelm::daemon::task
