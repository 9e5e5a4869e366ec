/*
 * Builds the table of environment variables that one task's agent process is started with.
 * composeTaskAgentEnv takes a fixed base table from taskKelmEnvironment and then assigns further
 * names over it, so the order of its statements decides which value wins when a name comes up
 * twice. The state of the daemon process enters only through agentEnvProcess, which
 * currentAgentEnvProcess fills beforehand; the composition itself reads no process variables. That
 * lets a caller compose for another system or PATH by changing the input.
 */
#include "daemon/task/env/agent_env.h"

#include <cstdlib>
#include <vector>

#include "base/json.h"
#include "cli/update/self_update.h"
#include "daemon/execenv/prepare/environment.h"
#include "platform/env.h"

namespace kelm::daemon::task {

char pathListSeparator(platform::TargetOS os) { return os == platform::TargetOS::Windows ? ';' : ':'; }

envTable taskKelmEnvironment(const std::string& agentName, const std::string& token, const std::string& configRoot,
                             const std::string& workspacesRoot, int64_t daemonPort, const Task& task,
                             const std::string& serverURL, int slot, const std::string& tempDir) {
  return envTable{
      {"KELM_TOKEN", token},
      {"KELM_TASK_CONFIG_ROOT", configRoot},
      {"KELM_TASK_WORKSPACES_ROOT", workspacesRoot},
      {"KELM_SERVER_URL", serverURL},
      {"KELM_DAEMON_PORT", std::to_string(daemonPort)},
      {"KELM_WORKSPACE_ID", task.WorkspaceID},
      {"KELM_AGENT_NAME", agentName},
      {"KELM_AGENT_ID", task.AgentID},
      {"KELM_TASK_ID", task.ID},
      {"KELM_TASK_SLOT", std::to_string(slot)},
      {"TMPDIR", tempDir},
      {"TMP", tempDir},
      {"TEMP", tempDir},
  };
}

std::optional<std::string> composeOpenclawIncludeRoots(std::string_view taskRoot, std::string_view existing,
                                                       platform::TargetOS os) {
  if (taskRoot.empty()) return std::nullopt;
  const char sep = pathListSeparator(os);
  // The list holds views into the caller's strings, and they are copied into out before the
  // function returns.
  std::vector<std::string_view> roots{taskRoot};
  while (true) {
    size_t at = existing.find(sep);
    // When no separator is left, at is npos and substr gives the whole rest, so the last piece is
    // handled before the loop ends. With root "R" and existing ":A:R:A:" the pieces are "", "A",
    // "R", "A" and "", and the result is "R:A".
    std::string_view piece = existing.substr(0, at);
    bool listed = false;
    for (std::string_view r : roots) listed = listed || r == piece;
    if (!piece.empty() && !listed) roots.push_back(piece);
    if (at == std::string_view::npos) break;
    existing.remove_prefix(at + 1);
  }
  std::string out;
  for (std::string_view r : roots) {
    if (!out.empty()) out.push_back(sep);
    out.append(r);
  }
  return out;
}

agentEnvProcess currentAgentEnvProcess() {
  agentEnvProcess p;
  // A failed or empty resolution leaves executable unset, and composeTaskAgentEnv then adds no
  // PATH entry of its own.
  if (auto exe = cli::Resolve(); exe && !exe->empty()) p.executable = *exe;
  p.path = platform::Getenv("PATH");
  p.openclawIncludeRoots = platform::Getenv("OPENCLAW_INCLUDE_ROOTS");
  return p;
}

envTable composeTaskAgentEnv(const agentEnvInputs& in, const Logger* logger) {
  const Task& task = *in.task;
  const execenv::Environment& env = *in.env;
  const std::string agentName = task.Agent ? task.Agent->Name : std::string();

  envTable out = taskKelmEnvironment(agentName, in.token, env.KelmConfigRoot, in.workspacesRoot, in.daemonPort, task,
                                     in.serverURL, in.slot, in.tempDir);
  if (in.provider == "codex") out["KELM_REPO_CHECKOUT_MODE"] = "isolated";
  if (!task.AutopilotRunID.empty()) out["KELM_AUTOPILOT_RUN_ID"] = task.AutopilotRunID;
  if (!task.AutopilotID.empty()) out["KELM_AUTOPILOT_ID"] = task.AutopilotID;
  // A prompt that is not empty is what marks a quick-create task; without it, attachment IDs are
  // ignored.
  if (!task.QuickCreatePrompt.empty()) {
    out["KELM_QUICK_CREATE_TASK_ID"] = task.ID;
    if (!task.QuickCreateAttachmentIDs.empty()) {
      std::string ids = "[";
      for (size_t i = 0; i < task.QuickCreateAttachmentIDs.size(); ++i) {
        if (i > 0) ids.push_back(',');
        // Quotes inside an ID are escaped here, so att "2" becomes "att \"2\"" and the array stays
        // valid JSON.
        AppendJSONString(ids, task.QuickCreateAttachmentIDs[i]);
      }
      ids.push_back(']');
      out["KELM_QUICK_CREATE_ATTACHMENT_IDS"] = std::move(ids);
    }
  }
  if (in.process.executable) {
    // The path rules follow the os of the input, not the host, so that they agree with the
    // separator used in the next line.
    const std::string dir = platform::PathRulesFor(in.process.os).Dir(*in.process.executable);
    out["PATH"] = dir + pathListSeparator(in.process.os) + in.process.path;
  }
  // An empty path leaves its name out of the table instead of adding it with an empty value.
  if (!env.CodexHome.empty()) out["CODEX_HOME"] = env.CodexHome;
  if (!env.CursorDataDir.empty()) out["CURSOR_DATA_DIR"] = env.CursorDataDir;
  if (!env.OpenclawConfigPath.empty()) out["OPENCLAW_CONFIG_PATH"] = env.OpenclawConfigPath;
  if (auto roots = composeOpenclawIncludeRoots(env.OpenclawIncludeRoot, in.process.openclawIncludeRoots,
                                               in.process.os)) {
    out["OPENCLAW_INCLUDE_ROOTS"] = *roots;
  }
  layerCustomEnvAndHermesHome(out, task.Agent ? &task.Agent->CustomEnv : nullptr, env.HermesHome, logger);
  // This and the provider "daz" entries come after the custom variables, so a custom variable of
  // the same name cannot replace them.
  if (in.provider == "reasonix") out["REASONIX_STATE_HOME"] = in.reasonixStateHome;
  if (in.provider == "daz") {
    out["KELM_DAZ_SESSION_ROOT"] = in.dazSessionRoot;
    out["DAZ_TELEMETRY_DISABLED"] = "1";
  }
  return out;
}

}  // namespace kelm::daemon::task
