#pragma once
// Where a command's server address, workspace and token come from: the flag,
// then the environment, then the profile's configuration file. Inside a
// daemon-managed task the profile is never consulted for workspace and token.

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/transport/client.h"

namespace kelm::cli {

class Command;

// The global --profile value as this command sees it; empty for the default.
std::string resolveProfile(Command& cmd);
// The flag's value when given on the command line (even empty), else the
// trimmed environment value when not empty, else the default.
std::string FlagOrEnv(Command& cmd, std::string_view flag, const char* env, std::string_view def);

std::string normalizeAPIBaseURL(std::string_view raw);
std::string tryResolveExplicitServerURL(Command& cmd);
std::string tryResolveProfileServerURL(Command& cmd);
std::string tryResolveServerURL(Command& cmd);
std::string tryResolveHumanServerURL(Command& cmd);
std::string missingServerConfigMessage();
// These two end the process with exit code 1 when no server is configured.
std::string resolveServerURL(Command& cmd);
std::string resolveHumanServerURL(Command& cmd);

std::string resolveWorkspaceID(Command& cmd);
Result<std::string> requireWorkspaceID(Command& cmd);
std::string resolveToken(Command& cmd);

// The command's client: token checked against the task context first, then
// server (ends the process when none), workspace, and the task identity.
Result<APIClient> newAPIClient(Command& cmd);

}  // namespace kelm::cli
