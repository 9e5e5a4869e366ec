#pragma once
// What an agent program has configured for itself on this machine, as the
// runtime actions report it: its MCP servers (as summaries that never carry
// a command, argument, environment value, address or header), and for
// CodeArts the models the user set up by hand in its configuration file.
//
// The files are those of runtime_mcp_config.h and claude_plugins.h, read
// afresh at every call; nothing is cached or locked. Every call only reads
// and is safe for concurrent use.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/model_catalog.h"
#include "base/error.h"

namespace kelm::daemon {

// An inventory answer: what was found, and whether the provider keeps such
// things at all (when it does not, the list is empty and means nothing).
template <class T>
struct inventoryAnswer {
  T value{};
  bool supported = false;
};

// One MCP server of the agent program's own configuration. JSON: "name",
// "transport" (omitted when empty), "source" (omitted when empty),
// "enabled".
struct runtimeLocalMcpServerSummary {
  std::string Name;       // as the configuration keys it, untrimmed
  std::string Transport;  // "stdio", "http", "sse" or "unknown"
  std::string Source;     // "User config", or "Claude Plugin · <display name>"
  bool Enabled = false;
  friend bool operator==(const runtimeLocalMcpServerSummary&, const runtimeLocalMcpServerSummary&) = default;
};

// The wire form: name, transport, source, enabled, in that order.
nlohmann::ordered_json localMcpServerWire(const runtimeLocalMcpServerSummary& v);

// The transport of one decoded server entry: its string "type" in lower case
// mapped ("sse"; "http", "remote", "streamable-http" to "http"; "local",
// "stdio" to "stdio"); otherwise "stdio" for an entry with "command", "http"
// for one with "url", else "unknown".
std::string runtimeMcpTransport(const nlohmann::json& entry);

// One summary per member of servers whose value is an object and whose name
// is not blank, in the object's member order. Enabled unless a boolean
// "enabled" is false or a boolean "disabled" is true; values of other types
// count for nothing.
std::vector<runtimeLocalMcpServerSummary> runtimeMcpSummaries(const nlohmann::json& servers,
                                                              const std::string& source);

// The servers of every enabled Claude plugin (forEachClaudePluginMcpFile),
// each with the source "Claude Plugin · " and the plugin's display name.
// Duplicates are kept; the caller decides which wins.
std::vector<runtimeLocalMcpServerSummary> listClaudePluginMcpServers(const std::string& home);

// The MCP servers of the provider's own configuration file
// (runtimeMcpConfigSourceFor), source "User config", and for claude then
// those of its enabled plugins; the first of each name (exact) is kept and
// the list is sorted by lower-cased name. A provider without such a file
// gives an empty list, not supported. A missing file gives an empty,
// supported list. Errors: "resolve user home: %w", "read runtime MCP
// config: %w", unmarshalRuntimeMcpConfig's "parse runtime MCP config: %w".
Result<inventoryAnswer<std::vector<runtimeLocalMcpServerSummary>>> listRuntimeLocalMcpServers(
    const std::string& provider);

// The models configured in the CodeArts file (codeArtsUserConfigPath): for
// each provider key of "provider" in ascending byte order (blank keys,
// non-objects and providers without a "models" object passed over), each
// non-blank model key in ascending byte order as {ID "<provider>/<model>",
// Label (a non-blank string "name" of an object entry, else the model key),
// Provider}, every part trimmed. A missing file gives an empty list.
// Errors: the read's as it came (a file over kRuntimeMcpConfigLimit
// included); "parse runtime MCP config: %w" for text that is not JSON with
// comments and trailing commas.
Result<std::vector<agent::Model>> loadCodeArtsConfiguredModels(const std::string& home);

}  // namespace kelm::daemon
