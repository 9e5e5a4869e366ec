#pragma once
// The per-task Remote MCP brokers. The agent never talks to a Remote MCP
// endpoint itself: for each usable connection the daemon runs a loopback
// HTTP server (127.0.0.1, a token path) that forwards only the allowed MCP
// methods and approved tools to the endpoint, adds the connection's
// credential (which the agent never sees), keeps tool lists to the approved
// tools while their schemas match the pinned digests, and limits the number
// (256), size (1 MiB in, 4 MiB out) and concurrency (8) of calls.
//
// The helpers below the start function are pure and safe for concurrent use.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/support/loopback_mcp.h"
#include "daemon/support/remotemcp/remotemcp.h"
#include "net/http_server.h"

namespace kelm::daemon {

// The credential of a connection: (context, contribution id) -> headers to
// send upstream (empty when the server names none). Called from concurrent
// requests: must be safe for concurrent use.
using RemoteMCPCredentialResolver =
    std::function<Result<net::HeaderFields>(const Context& ctx, const std::string& contributionID)>;

struct RemoteMCPBrokerStart {
  // {"mcpServers":{name:{"type":"http","url":...}}}, empty when no broker runs.
  std::string json;
  // Messages of "optional" connections that could not be set up.
  std::vector<std::string> warnings;
  // The running brokers; null when none runs.
  std::unique_ptr<LoopbackServerSet> set;
};

// Starts one broker per usable connection, in order. A connection that
// cannot be used (provider not one of claude, codex, hermes, mcode, qoder;
// credential unavailable; discovery or pinned-tool check failed) adds a
// warning when its failure policy is "optional" and otherwise stops the
// brokers already started and fails:
//   "Remote MCP %s is incompatible with provider %s"
//   "Remote MCP %s credential resolver is unavailable"
//   "Remote MCP %s credential is unavailable: %w"
//   "Remote MCP %s failed startup validation: %w"
// A second endpoint validation failure, or "listen for Remote MCP broker:
// %w", fails whatever the policy. prep_ctx bounds discovery; the brokers
// close when task_ctx ends or the set is closed. resolve may be empty.
Result<RemoteMCPBrokerStart> startTaskRemoteMCPBrokers(const Context& prep_ctx, const Context& task_ctx,
                                                       const std::string& taskID, const std::string& provider,
                                                       RemoteMCPCredentialResolver resolve,
                                                       const std::vector<remotemcp::Connection>& connections,
                                                       const Logger& logger);

// The JSON-RPC error answer of a broker: status 200, application/json, the
// body {"error":{"code","message"},"id":id or null,"jsonrpc":"2.0"} and "\n".
void writeRemoteMCPError(net::ResponseWriter& w, std::string_view id, int code, std::string_view message);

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
