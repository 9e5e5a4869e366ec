#pragma once
// The built-in agent program table: which of the agent programs the daemon
// knows are installed on this machine, and where.
//
// The definition list is fixed; each row names the provider key used
// everywhere else in the daemon, the variable that may override where the
// program lives, the command looked up otherwise, and the variable holding
// the provider's model. Keys are provider keys, never command names: the
// `cursor` row looks up "cursor-agent".
//
// Nothing here keeps state (only the login-shell answer behind the lookup is
// cached, see login_shell.h). The calls read the process environment and
// the file system at each call and are safe for concurrent use.

#include <string>
#include <vector>

#include "daemon/config.h"

namespace kelm::daemon {

// One row of the definition list. modelVar is empty for a provider that has
// no model variable.
struct agentDefinition {
  std::string provider;
  std::string pathVar;
  std::string defaultCommand;
  std::string modelVar;
};

// The rows in the order they are evaluated: the eight fixed rows up to
// "pi", then one row per built-in runtime of the agent registry (its ID,
// "<EnvPrefix>_PATH", its DefaultCommand, "<EnvPrefix>_MODEL"), then the
// seventeen from "cursor" to "zeroclaw". Built on first use.
const std::vector<agentDefinition>& agentDefinitions();

// Looks up one row; nullopt when the program is not found (no error is
// ever reported). The command is the trimmed path variable, else the
// default command. Order of the attempts:
//  1. resolveAgentExecutablePath(command);
//  2. only for a command holding neither "/" nor "\": the login-shell
//     answer (cachedShellResolvedAgents, asked only when step 1 failed);
//     then, when command is "codex" and the row's default command is too,
//     the first Codex desktop candidate whose status can be read; when
//     command is "daz" and the default is too, the first DAZ desktop
//     candidate executableCandidate accepts.
// Command keeps the command as looked up; Model is the trimmed model
// variable (empty for a row without one).
std::optional<AgentEntry> resolveAgentRow(const agentDefinition& def);

// The default of the agent-table slot: every row of agentDefinitions()
// resolved; rows not found are left out. The `codearts` row has one more
// fallback when KELM_CODEARTS_PATH is blank and the home directory is
// known: "<home>/.codeartsdoer/installers/codearts.cmd", then ".../codearts",
// each through resolveAgentExecutablePath. A new table on every call; it
// never fails (an empty table when nothing is found).
AgentTable discoverAgentEntries();

}  // namespace kelm::daemon
