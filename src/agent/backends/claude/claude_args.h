#pragma once
// The claude command line: print mode with stream-json both ways, permissions
// bypassed, and the run's model, effort, turn limit, resumed session and
// settings file as flags. User arguments (extra and custom) come after the
// backend's own and may not set the flags the protocol depends on.

#include <string>
#include <vector>

#include "agent/backend.h"
#include "agent/process/launch_args.h"
#include "base/log.h"

namespace kelm::agent {

// The flags that extra and custom arguments may not set; with a settings
// file of the run's own "--settings" is blocked too.
blockedArgTable claudeBlockedArgs(bool hasSettingsPath);

// Every argument after the launch prefix except the MCP file, which Execute
// appends last. A null logger means the default logger.
std::vector<std::string> buildClaudeArgs(const Logger* logger, const ExecOptions& opts);

// Whether the arguments ask for permissions to be bypassed.
bool argsRequestBypassPermissions(const std::vector<std::string>& args);
// The check for running as root with bypassed permissions. On this platform
// it never fails and changes nothing.
Status claudeRootSudoPreflight(const std::vector<std::string>& args, const std::vector<std::string>& env);

}  // namespace kelm::agent
