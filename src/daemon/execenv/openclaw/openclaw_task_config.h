#pragma once
// The pieces of prepareOpenclawConfig (openclaw_config.h): the discovery of
// the user's active OpenClaw configuration and agent list (through the
// discovery cache), the task's MCP servers, and the per-task
// "openclaw-config.json" that includes the user's configuration and points
// every OpenClaw agent at the task's work directory.
//
// The per-task file is one JSON object, members sorted at every level,
// indented by two spaces, without a final line feed, mode 0600:
//   "$include"  the active configuration, then "openclaw-mcp-reset.json"
//               when that was written (only when the active configuration
//               exists);
//   "agents"    {"defaults":{"workspace":W}}, plus "list" (the object
//               elements of agents.list, each with "workspace" W) or
//               "entries" ({name:{"workspace":W}} when every element
//               names its entry);
//   "gateway"   for a non-zero pin: "host", "port", "tls" (only true),
//               "auth" {"mode":"token","token":…} (only with a token);
//   "mcp"       {"servers":{…}} when the task manages its MCP servers.
// The gateway token is written in clear: OpenClaw reads it from there. The
// file lives in the task's own environment root with mode 0600.
//
// Safe for concurrent use on different environment roots.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/openclaw/openclaw_config.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kOpenclawConfigFile = "openclaw-config.json";
inline constexpr std::string_view kOpenclawMcpResetFile = "openclaw-mcp-reset.json";
// Resets the MCP server set of the included user configuration; the
// task's servers then come from the per-task file's own "mcp" member.
inline constexpr std::string_view kOpenclawMcpResetContent = "{\n  \"mcp\": {\n    \"servers\": null\n  }\n}\n";
// The member naming the agents.entries entry an element was built from.
inline constexpr std::string_view kOpenclawEntriesKey = "__kelm_entries_key";

// An agent list as OpenClaw reported it and where it came from: "list",
// "entries", "registry" or "" (none read). Agents absent: no agents.
struct OpenclawAgentsList {
  std::optional<std::vector<nlohmann::json>> Agents;
  std::string Source;
};

struct OpenclawDiscoveryResult {
  std::string ActiveConfigPath;
  bool Exists = false;
  OpenclawAgentsList Agents;
  bool Cached = false;
};

// A cache hit (cacheDir not blank) answers without starting OpenClaw; a
// hit whose agent list cannot be decoded is the warning "execenv: openclaw
// discovery cache entry unusable; rediscovering" {cache, error}. Otherwise
// the active configuration is searched ("locate openclaw active config:
// …"); when it exists the agent list is read ("read openclaw agents.list:
// …") and the result stored, a failed store being the warning "execenv:
// could not cache openclaw discovery; next task will rerun the CLI"
// {cache, error}. A missing active configuration reads and stores nothing.
Result<OpenclawDiscoveryResult> discoverOpenclawConfig(const std::string& program, Duration timeout,
                                                       const std::string& cacheDir, const Logger& logger);

// agents.list, then agents.entries, under one deadline of timeout on a
// background context, then the registry ("agents list --json") under a
// deadline of its own. A timeout or cancellation always ends the list with
// the (annotated) runner error.
Result<OpenclawAgentsList> openclawResolvedAgentsList(const std::string& program, Duration timeout);
Result<OpenclawAgentsList> openclawResolvedAgentsListWithinDeadline(const Context& ctx, const std::string& program,
                                                                   Duration timeout);
Result<OpenclawAgentsList> openclawResolvedAgentsEntriesOrRegistry(const Context& ctx, const std::string& program,
                                                                   Duration timeout);
// The registry list; its source is always "registry".
Result<OpenclawAgentsList> openclawRegistryAgentsList(const std::string& program, Duration timeout);

// The task's MCP servers by name. "" or "null": not managed. Otherwise
// managed, with an empty object when "mcpServers" is missing, null or
// empty. Errors, for the first failing name in byte order: "parse
// mcp_config json: …", "mcp_servers.<name>: …", "mcp_servers.<name> must be
// a JSON object", "mcp_servers.<name> must declare either `command` (stdio)
// or `url` (http/sse)" (neither is non-blank text).
struct OpenclawManagedMcp {
  nlohmann::json Servers = nlohmann::json::object();
  bool Managed = false;
};
Result<OpenclawManagedMcp> openclawManagedMcpServers(std::string_view mcpConfig);

// The object of "openclaw-config.json" (see above).
nlohmann::json buildPerTaskOpenclawConfig(const std::string& activePath, bool exists, const std::string& resetPath,
                                          const OpenclawAgentsList& agents, const nlohmann::json& servers,
                                          const std::string& workDir, bool managed, const OpenclawGatewayPin& pin);

}  // namespace kelm::daemon::execenv
