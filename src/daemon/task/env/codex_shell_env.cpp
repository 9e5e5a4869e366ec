/*
 * Turns a task's finished environment into the list of names Codex may pass to its shell commands.
 * The accepted custom names go, with the process and task environments, to the allowlist builder,
 * and the result is written to the Codex home's config file. The task table must therefore be
 * complete before this runs.
 */
#include "daemon/task/env/codex_shell_env.h"

#include "base/strings.h"
#include "daemon/execenv/codex/codex_shell_env_config.h"
#include "platform/path.h"

namespace kelm::daemon::task {

std::vector<std::string> codexShellAuthorizedCustomEnvNames(const envTable* custom) {
  std::vector<std::string> names;
  if (custom == nullptr) return names;
  for (const auto& [name, value] : *custom) {
    if (!isRejectedCustomEnvEntry(name, value)) names.push_back(name);
  }
  return names;
}

Status configureCodexTaskShellEnvironment(const std::string& provider, const std::string& codexHome,
                                          const std::vector<std::string>& processEnv, const envTable& taskEnv,
                                          const envTable* custom, const Logger* logger) {
  if (provider != "codex") return {};
  // Checked before the path is built, so a blank home never reaches the write.
  if (TrimSpace(codexHome).empty()) {
    return Fail(Errorf("configure Codex shell environment: task CODEX_HOME is missing"));
  }
  const auto allowlist =
      execenv::CodexShellEnvAllowlist(processEnv, taskEnv, codexShellAuthorizedCustomEnvNames(custom));
  if (auto st = execenv::EnsureCodexShellEnvPolicyConfig(platform::JoinPath({codexHome, "config.toml"}), allowlist,
                                                          logger);
      !st) {
    return Fail(Wrap(st.error(), "configure Codex shell environment"));
  }
  return {};
}

}  // namespace kelm::daemon::task
