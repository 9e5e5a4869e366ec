#pragma once
// Pieces of the `workspace` command family shared by its source files and by
// `agent mcp`: the workspace list and how a typed reference (full UUID, slug
// or id prefix) picks one entry of it, the target workspace of a command, and
// the record and printer of MCP server lists.
//
// Everything here runs on the one command thread and keeps no state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"

namespace kelm::cmd {

// ---- workspace references

// One entry of GET /api/workspaces; other members of the answer are dropped.
struct workspaceSummary {
  std::string ID;
  std::string Name;
  std::string Slug;
  friend bool operator==(const workspaceSummary&, const workspaceSummary&) = default;
};

// The answer of GET /api/workspaces read as a list of summaries. Anything but
// an array of objects (null reads as empty), or an id, name or slug that is
// neither a string nor null, is a decoding failure.
Result<std::vector<workspaceSummary>> decodeWorkspaceSummaries(const nlohmann::json& answer);

// The workspaces the signed-in user belongs to, fetched with a client of its
// own: server URL from resolveServerURL (which ends the process when none is
// configured), the token from resolveToken, no workspace header and no agent
// or task identity. No token: "not authenticated: run 'kelm login' first"
// plus the stray-daemon-port hint. Request and decoding failures are wrapped
// as "list workspaces: …".
Result<std::vector<workspaceSummary>> fetchWorkspaces(const Context& ctx, cli::Command& cmd);

// The entry a reference names, in this order: an id equal to it regardless of
// letter case, a non-empty slug equal to it regardless of case, then the one
// entry whose compact id begins with it read as a UUID prefix of at least 4
// hex digits. A reference that is no valid prefix is simply not found. Fails
// with "workspace id, slug, or id prefix is required" (blank reference), the
// ambiguous-prefix error, or "workspace %q not found or you do not have
// access; run 'kelm workspace list' to see options".
Result<workspaceSummary> resolveWorkspaceByIDOrSlug(const std::vector<workspaceSummary>& list,
                                                    std::string_view ref);

// "ambiguous workspace id prefix %q; matches:\n<lines>\nUse more characters,
// the slug, or the full UUID", one line per match in list order.
Error ambiguousWorkspacePrefixError(std::string_view ref, const std::vector<workspaceSummary>& matches);

// Trims ref (blank fails as above), fetches the list and resolves ref in it.
Result<workspaceSummary> resolveWorkspaceRef(const Context& ctx, cli::Command& cmd, std::string_view ref);

// The target workspace of a command from the positional arguments after its
// own leading ones (rest): a full UUID is taken as typed (trimmed) without
// any request; another reference is resolved through the list with a
// deadline of its own, its error returned unchanged; no argument gives the
// default workspace (resolveWorkspaceID), possibly empty.
Result<std::string> resolveWorkspaceArg(cli::Command& cmd, const std::vector<std::string>& rest);

// "workspace ID is required: pass an id/slug/prefix as argument or set
// KELM_WORKSPACE_ID", returned by commands whose target came back empty.
Error workspaceIDRequiredError();

// "/api/workspaces/" and the id escaped as one path segment.
std::string workspacePath(std::string_view id);

// ---- MCP server lists

// One server of a workspace library or of an agent's assignments.
struct workspaceMcpServer {
  std::string ID;
  std::string Name;
  std::string Transport;
  std::optional<bool> Enabled;  // set only when the answer holds a boolean
  friend bool operator==(const workspaceMcpServer&, const workspaceMcpServer&) = default;
};

// One server object: other members are dropped and an "enabled" that is not
// a boolean counts as absent. Not an object, or an id, name or transport that
// is neither a string nor null, is a decoding failure.
Result<workspaceMcpServer> decodeWorkspaceMcpServer(const nlohmann::json& v);
// An array of server objects (null reads as empty).
Result<std::vector<workspaceMcpServer>> decodeWorkspaceMcpServers(const nlohmann::json& answer);

// --output exactly "table": "no MCP servers" for none, else a table ID, NAME,
// TRANSPORT, STATUS ("enabled", "disabled" or empty). Any other value: the
// list as a JSON array of {"id","name","transport"[,"enabled"]}.
Error printWorkspaceMcpServers(cli::Command& cmd, const std::vector<workspaceMcpServer>& servers);

// The `mcp` and `member` subtrees below `workspace` (cmd_workspace_mcp.cpp).
void AttachWorkspaceMcpAndMembers(cli::Command& workspace);

}  // namespace kelm::cmd
