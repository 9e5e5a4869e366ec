#pragma once
// Pieces of the per-task Remote MCP broker that judge and reshape what
// passes between the agent and a Remote MCP endpoint: the pinned-tool check
// at start, the tool-list filter (only approved tools, with the approved
// descriptions, and only while their schemas still match the pinned
// digests), event-stream unwrapping, the server name in the agent's MCP
// configuration and the merge of loopback server entries into it.
// All functions are pure and safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/support/remotemcp/remotemcp.h"

namespace kelm::daemon {

// "plugin-", the contribution key lower-cased with every character other
// than a-z, 0-9, "-" and "_" replaced by one "-" (also each non-ASCII
// character), "-", and the first 8 bytes of the contribution id without its
// dashes.
std::string remoteMCPServerName(std::string_view contributionKey, std::string_view contributionID);

// Every approved tool must be among the discovered ones ("approved tool %q
// is missing") with exactly the same schema digest ("approved tool %q schema
// drifted"); the first failure is returned. Unapproved discovered tools are
// allowed.
Status validatePinnedRemoteMCPTools(const std::vector<remotemcp::Tool>& approved,
                                    const std::vector<remotemcp::Tool>& discovered);

// The canonical JSON form of a schema, without a default for empty input
// (empty or invalid JSON is an error).
Result<std::string> canonicalRemoteMCPJSON(std::string_view raw);

// The JSON-RPC message of an answer: for a content type beginning (any case)
// with "text/event-stream", the first LF-separated piece starting with
// "data:" whose rest is not blank, trimmed ("Remote MCP SSE response
// contained no data" when none); any other body unchanged.
Result<std::string> decodeRemoteMCPSSEData(std::string_view contentType, std::string_view body);

// An upstream tools/list answer reduced to the approved tools, sorted by
// name, each {"description": approved, "inputSchema": upstream canonical,
// "name"}; other members of the answer and its result kept; written compact
// with sorted members. Fails when the answer has no decodable result/tools,
// an upstream schema is absent or invalid, or an approved tool is missing or
// its upstream schema no longer matches the pinned digest ("tool schema
// drift").
Result<std::string> filterToolsListResponse(std::string_view body, const std::vector<remotemcp::Tool>& approved);

// Puts every mcpServers entry of extra into base's mcpServers (replacing
// same-named entries) and returns the compact {"mcpServers":{...}} with
// names sorted; base members other than mcpServers are dropped. An empty
// extra returns base unchanged; an empty or "null" base starts empty.
// Malformed JSON on either side is an error.
Result<std::string> mergeTaskRemoteMCPConfig(std::string_view base, std::string_view extra);

}  // namespace kelm::daemon
