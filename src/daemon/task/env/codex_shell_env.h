#pragma once
// The Codex shell environment policy of a task: which variables the shell
// commands Codex runs for the agent may see, written into the task's
// CODEX_HOME/config.toml after the agent's environment is composed. Safe for
// concurrent use on different Codex homes.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/task/env/custom_env.h"

namespace kelm::daemon::task {

// The custom names the Codex shell may see although they look like secrets:
// every name of custom that is accepted (isRejectedCustomEnvEntry false), in
// the table's order. An absent table gives none.
std::vector<std::string> codexShellAuthorizedCustomEnvNames(const envTable* custom);

// Provider "codex" only (any other provider: nothing, no error). Writes
// execenv::CodexShellEnvAllowlist(processEnv, taskEnv, authorized names) into
// "<codexHome>/config.toml" with execenv::EnsureCodexShellEnvPolicyConfig.
// processEnv entries are "NAME=value". Errors: "configure Codex shell
// environment: task CODEX_HOME is missing" (codexHome blank), "configure
// Codex shell environment: …" wrapping the write's error. logger may be null.
Status configureCodexTaskShellEnvironment(const std::string& provider, const std::string& codexHome,
                                          const std::vector<std::string>& processEnv, const envTable& taskEnv,
                                          const envTable* custom, const Logger* logger);

}  // namespace kelm::daemon::task
