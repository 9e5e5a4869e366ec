#pragma once
// Pieces of the `agent` command family shared by its source files: the path
// of one agent, the flag readers that build an agent write body, and the
// attach functions of the subcommands that live in files of their own.
// Everything here runs on the one command thread; nothing keeps state.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cli/command.h"

namespace kelm::cmd {

// "/api/agents/" and the id as one path segment: an id holding "/" or "?"
// cannot reach another endpoint. A UUID is unchanged.
std::string agentPath(std::string_view id);

// The flag was set on the command line (to any value, an empty one too).
bool given(cli::Command& cmd, std::string_view name);
// A string flag's value; "" when the command lacks the flag.
std::string str(cli::Command& cmd, std::string_view name);

// Each puts its key only when its flag (family) was given, and fails with
// the flag's own message before any request:
// "runtime_config": --runtime-config decoded as any JSON value.
Status putRuntimeConfig(cli::Command& cmd, nlohmann::json& body);
// "custom_args": --custom-args read by parseCustomArgs.
Status putCustomArgs(cli::Command& cmd, nlohmann::json& body);
// "mcp_config": the --mcp-config family, null allowed, sent byte for byte.
Status putMcpConfig(cli::Command& cmd, nlohmann::json& body);
// "max_concurrent_tasks": --max-concurrent-tasks checked to 1..50.
Status putMaxConcurrentTasks(cli::Command& cmd, nlohmann::json& body);

// avatar, skills (list, set, add) and env (get, set) below `agent`
// (cmd_agent_avatar_skills_env.cpp).
void AttachAgentAvatarSkillsEnv(cli::Command& agent);
// copy below `agent` (cmd_agent_copy.cpp); registerAgentCopyFlags declares
// its flags when it is the command that runs.
void AttachAgentCopy(cli::Command& agent);
void registerAgentCopyFlags(cli::Command& cmd);
// mcp (list, add, enable, disable, remove) below `agent` (cmd_agent_mcp.cpp).
void AttachAgentMcp(cli::Command& agent);

}  // namespace kelm::cmd
