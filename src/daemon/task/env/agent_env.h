#pragma once
// The environment variables composed for one task's agent process, handed to
// the backend as its Config.Env. The backend starts the agent with the
// daemon's own environment cleaned by agent::mergeEnv (agent markers and
// every "KELM_" name removed) and these entries on top. Steps, each later
// one replacing an earlier value of the same name:
//  1. taskKelmEnvironment (13 entries);
//  2. KELM_REPO_CHECKOUT_MODE=isolated for provider "codex";
//  3. KELM_AUTOPILOT_RUN_ID, KELM_AUTOPILOT_ID when not empty;
//  4. KELM_QUICK_CREATE_TASK_ID (quick-create task) and
//     KELM_QUICK_CREATE_ATTACHMENT_IDS (compact JSON array of texts);
//  5. PATH: the own executable's directory first;
//  6. CODEX_HOME, CURSOR_DATA_DIR, OPENCLAW_CONFIG_PATH,
//     OPENCLAW_INCLUDE_ROOTS from the prepared environment;
//  7. the agent's accepted custom variables, then HERMES_HOME;
//  8. REASONIX_STATE_HOME for provider "reasonix";
//  9. KELM_DAZ_SESSION_ROOT and DAZ_TELEMETRY_DISABLED=1 for provider "daz".
// Provider names are compared exactly. Pure functions over values the
// caller owns; safe for concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "daemon/task/env/custom_env.h"
#include "daemon/api/task_record.h"
#include "platform/target_os.h"

namespace kelm::daemon::execenv {
struct Environment;
}

namespace kelm::daemon::task {

// ";" for Windows, ":" otherwise: how PATH-like lists are joined.
char pathListSeparator(platform::TargetOS os);

// Step 1 in a new table: KELM_TOKEN, KELM_TASK_CONFIG_ROOT,
// KELM_TASK_WORKSPACES_ROOT, KELM_SERVER_URL, KELM_DAEMON_PORT (decimal),
// KELM_WORKSPACE_ID, KELM_AGENT_NAME, KELM_AGENT_ID, KELM_TASK_ID,
// KELM_TASK_SLOT (decimal), TMPDIR, TMP and TEMP (all three tempDir).
envTable taskKelmEnvironment(const std::string& agentName, const std::string& token, const std::string& configRoot,
                             const std::string& workspacesRoot, int64_t daemonPort, const Task& task,
                             const std::string& serverURL, int slot, const std::string& tempDir);

// The value of OPENCLAW_INCLUDE_ROOTS: taskRoot first, then each non-empty
// piece of existing (split at the list separator of os) not already listed,
// joined with that separator. nullopt when taskRoot is empty (the variable
// is then not set).
std::optional<std::string> composeOpenclawIncludeRoots(std::string_view taskRoot, std::string_view existing,
                                                       platform::TargetOS os = platform::HostTargetOS());

// What the daemon process contributes to the composition. The task runner
// fills it with currentAgentEnvProcess(); tests fill it by hand.
struct agentEnvProcess {
  std::optional<std::string> executable;  // cli::Resolve(); nullopt when it failed
  std::string path;                       // the daemon's own PATH
  std::string openclawIncludeRoots;       // the daemon's own OPENCLAW_INCLUDE_ROOTS
  platform::TargetOS os = platform::HostTargetOS();
};

// This process's values, read anew at each call.
agentEnvProcess currentAgentEnvProcess();

// Everything steps 1 to 9 read.
struct agentEnvInputs {
  const Task* task = nullptr;  // required
  std::string provider;
  int slot = 0;
  std::string token;           // from taskScopedAuthToken
  std::string tempDir;         // from ensureTaskTempDir
  std::string serverURL;       // Config.ServerBaseURL
  std::string workspacesRoot;  // Config.WorkspacesRoot
  int64_t daemonPort = 0;      // Config.HealthPort
  const execenv::Environment* env = nullptr;  // required
  std::string reasonixStateHome;  // prepareReasonixTaskStateHome, provider "reasonix"
  std::string dazSessionRoot;     // prepareDazTaskSessionRoot, provider "daz"
  agentEnvProcess process;
};

// Steps 1 to 9. The agent name and custom variables come from the task's
// agent payload (none: empty name, no custom variables). Blocked custom
// variables are logged as layerCustomEnvAndHermesHome does; logger may be
// null.
envTable composeTaskAgentEnv(const agentEnvInputs& in, const Logger* logger);

}  // namespace kelm::daemon::task
