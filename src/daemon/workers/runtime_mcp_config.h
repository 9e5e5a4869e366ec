#pragma once
// A task's MCP configuration and the MCP servers agent programs keep in
// their own configuration files.
//
// A task's MCP configuration travels as raw JSON bytes of the form
// {"mcpServers": {name: entry}}; empty bytes, white space or the literal null
// mean there is none. Task preparation merges, lowest precedence first: the
// runtime's own servers (mergeRuntimeAndAgentMcpConfig, here), the agent's
// "mcp_config", the Remote MCP brokers and the plugin-hook server
// (support/remote_mcp_broker.h: mergeTaskRemoteMCPConfig). Entries pass as
// whole JSON values; names, members and unknown shapes are not interpreted.
//
// Where each agent program keeps its servers (runtimeMcpConfigSourceFor;
// home is the user's home, a variable counts only when it is not blank
// after trimming, "first existing" is the first candidate that exists and is
// not a directory, else the first candidate):
//
//   provider   file                                              format  servers at   merged
//   codex      $CODEX_HOME|~/.codex / config.toml                 toml    mcp_servers  yes
//   claude     ~/.claude.json (+ enabled plugins)                 json    mcpServers   yes
//   cursor     ~/.cursor/mcp.json                                 json    mcpServers   yes
//   codearts   ~/.codeartsdoer/codearts_cli.json|.jsonc (first)   jsonc   mcp          yes
//   openclaw   $CLAWDBOT_CONFIG_PATH, else                        json    mcp.servers  yes
//              $OPENCLAW_STATE_DIR|~/.openclaw / openclaw.json
//   opencode   $XDG_CONFIG_HOME|~/.config / opencode/opencode.json json    mcp          yes
//   omp        ~/.omp/agent/mcp.json                              json    mcpServers   no
//   kimi       $KIMI_CODE_HOME|~/.kimi-code / mcp.json            json    mcpServers   no
//   codebuddy  $CODEBUDDY_CONFIG_DIR|~/.codebuddy / .mcp.json,    jsonc   mcpServers   no
//              then mcp.json, then ~/.codebuddy.json (first)
//
// Every call only reads (files anew at every call, nothing cached) and is
// safe for concurrent use. The agent program may be rewriting its file
// meanwhile: a half-written file fails to decode and is reported as an
// error, which the caller logs before going on with the agent's
// configuration alone.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kelm::daemon {

// The largest configuration file of an agent program that is read; a larger
// one fails like an unreadable file.
inline constexpr size_t kRuntimeMcpConfigLimit = size_t(64) << 20;

// Where one agent program keeps its MCP servers.
struct runtimeMcpConfigSource {
  std::string path;       // the configuration file
  std::string format;     // "toml", "jsonc" or "json" (unmarshalRuntimeMcpConfig)
  std::string serversAt;  // member path with "." between steps (nestedRuntimeMcpMap)
  bool readForMerge = false;  // whether the task merge adds these servers
};

// The row of the table above for provider, with variables taken from the
// process environment; nullopt for a provider with no configuration the
// daemon reads. The "first existing" rules look at the disk.
std::optional<runtimeMcpConfigSource> runtimeMcpConfigSourceFor(std::string_view provider, const std::string& home);

// A variable's value trimmed of white space; empty when unset or blank.
std::string nonBlankEnv(const char* name);
// The directory a variable names when it is not blank, else fallback.
std::string envDirOr(const char* name, std::string fallback);

// The CodeArts configuration file in home: the first existing of
// ".codeartsdoer/codearts_cli.json" and ".codeartsdoer/codearts_cli.jsonc"
// (not a directory), else the first of them.
std::string codeArtsUserConfigPath(const std::string& home);

// Codebuddy's MCP file in home: the first existing of ".mcp.json" and
// "mcp.json" in $CODEBUDDY_CONFIG_DIR (not blank, trimmed) or
// "<home>/.codebuddy", then "<home>/.codebuddy.json"; the first of them when
// none exists.
std::string codebuddyUserMcpConfigPath(const std::string& home);

// The task's MCP configuration with the runtime's own servers added below
// the agent's:
//  1. agentConfig empty, white space or null: returned unchanged.
//  2. The runtime's servers are loaded (loadRuntimeMcpServerConfigs; its
//     error is returned as it came).
//  3. A provider whose servers are not merged: agentConfig unchanged.
//  4. agentConfig must be a JSON object: "parse agent MCP config: %w".
//  5. The agent's servers are its "mcpServers" object; for opencode and
//     codearts its "mcp" object when "mcpServers" is missing or no object;
//     otherwise none.
//  6. Runtime servers, then agent servers replacing equal names (exact).
// Returns {"mcpServers": merged} compact, members in ascending key order at
// every level, Go's escaping; other members of agentConfig are dropped.
Result<std::string> mergeRuntimeAndAgentMcpConfig(std::string_view provider, std::string_view agentConfig);

// The runtime's own servers: sets servers to a JSON object (name to entry)
// and returns whether provider is one whose servers the task merge adds.
// Reads the provider's file (a missing file: no servers) and takes every
// member of the object at its servers path. codex entries that are objects
// are completed: "headers" copied from "http_headers" when absent, "type"
// "http" when absent and "url" is present. claude also gets the servers of
// its enabled plugins (loadClaudePluginMcpServerConfigs) under names the
// user's file does not use. A provider not merged: no servers, false.
// Errors: "resolve user home: %w", "read runtime MCP config: %w" (any read
// failure but a missing file, one over kRuntimeMcpConfigLimit included),
// unmarshalRuntimeMcpConfig's; servers is then an empty object.
Result<bool> loadRuntimeMcpServerConfigs(std::string_view provider, nlohmann::json& servers);

// Decodes a configuration file into a generic object: "toml" as TOML, "jsonc"
// through stripJSONC then as JSON, anything else as JSON. JSON must be one
// object (null reads as an empty one) with nothing but white space after it.
// Every failure is wrapped "parse runtime MCP config: %w".
Result<nlohmann::json> unmarshalRuntimeMcpConfig(std::string_view data, std::string_view format);

// JSON with comments and trailing commas as plain JSON of exactly the same
// length, so positions in later parse errors stay true. Outside strings,
// "//" to the line end and "/* … */" become spaces (line feeds stay), and a
// comma followed only by white space and comments before "}" or "]" becomes
// a space. Strings (with backslash escapes) are copied untouched. Error:
// "unterminated block comment".
Result<std::string> stripJSONC(std::string_view data);

// The object at a member path ("mcp.servers") of a decoded document, or
// nullptr when a step is missing or not an object. The pointer refers into
// doc.
const nlohmann::json* nestedRuntimeMcpMap(const nlohmann::json& doc, std::string_view path);

}  // namespace kelm::daemon
