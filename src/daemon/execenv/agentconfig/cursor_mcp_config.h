#pragma once
// The Cursor agent program's MCP configuration. cursor-agent reads MCP
// servers from ".cursor/mcp.json" in the project it works on, and keeps per
// project, in its data directory, which servers are approved and whether
// the workspace is trusted. For a task with a managed MCP configuration the
// servers are written into the project's .cursor/mcp.json (through the
// sidecar manifest, so the run's rollback takes them out again), and a
// private data directory, "cursor-data" in the environment root, records
// them as approved, the workspace as trusted, and holds the user's MCP
// credentials file when one is named. The task pipeline points
// CURSOR_DATA_DIR at that directory.
//
// The caller holds the environment root's lock. Everything else here is
// pure or touches only the paths named; safe for concurrent use on
// different roots.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "daemon/execenv/records/sidecar_manifest.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kCursorDataDir = "cursor-data";
inline constexpr std::string_view kCursorMcpAuthFile = "mcp-auth.json";
inline constexpr std::string_view kCursorMcpAuthSourceEnv = "CURSOR_MCP_AUTH_SOURCE";

// The servers of a configuration by name, each the server's JSON exactly as
// the configuration gave it.
using cursorMcpServers = std::map<std::string, std::string>;

// Writes the task's managed configuration and prepares the data directory;
// returns the data directory, or "" without error when mcpConfig has no
// managed configuration (nothing is done then). In order:
//  - the project root: cursorProjectRoot of workDir, except that a work
//    directory inside root (a managed one) is searched only up to, not
//    including, root and is its own project root when no ".git" is met
//    there, so a repository around the workspaces (a dotfiles repository in
//    the home directory, say) never becomes the project;
//  - the servers parsed (parseCursorManagedMcpServers) before anything is
//    written;
//  - <project>/.cursor created (0755, recordMkdirAll) and .cursor/mcp.json
//    written (0600, recordWriteFile), both listed in manifest; a project's
//    own mcp.json is never replaced;
//  - <root>/cursor-data/projects/<slug> made (0700); its mcp-auth.json
//    removed; mcp-approvals.json and .workspace-trusted written afresh
//    (0600); the credentials seeded when authSource is not blank.
// Errors: "env root is required for managed cursor mcp_config"; "work
// directory is required for managed cursor mcp_config"; the parser's;
// "create .cursor dir: …"; "managed cursor mcp_config would overwrite
// existing .cursor/mcp.json"; "write .cursor/mcp.json: …"; "create cursor
// project data dir: …"; "remove prior cursor mcp auth file: …"; the
// approval keys'; "write cursor mcp approvals: …"; "write cursor workspace
// trust: …"; the seeding's. Steps done before an error stay (the manifest
// knows the project's).
Result<std::string> prepareCursorMcpConfig(const std::string& root, const std::string& workDir,
                                           std::string_view mcpConfig, const std::string& authSource,
                                           sidecarManifest* manifest);

// False when the value, trimmed of white space, is empty or exactly "null".
bool hasManagedCursorMcpConfig(std::string_view mcpConfig);

// The "mcpServers" member of the configuration object (its name matched in
// any letter case, as the server's other records are); missing or null: no
// servers. Errors: "parse mcp_config json: …" (not JSON, not an object, or
// a member of the wrong kind); "mcp server name must not be empty" (blank
// once trimmed); "mcp_servers.<name>: …" (a server that is not an object);
// "mcp_servers.<name> must be a JSON object" (a null server).
Result<cursorMcpServers> parseCursorManagedMcpServers(std::string_view mcpConfig);

// mcp.json's bytes: {"mcpServers": {…}} indented by two spaces, servers in
// name order, each server's JSON re-indented to its place (strings keep
// their bytes but for "<", ">", "&", U+2028 and U+2029, written escaped),
// one final line feed. Error: "marshal cursor mcp config: …".
Result<std::string> marshalCursorMcpConfig(const cursorMcpServers& servers);

// The approval form of one server, compact: with a "command" member the
// members "type", "command", "args", "env", "cwd"; else with a "url" member
// "type", "url", "headers"; each only when present, its JSON unchanged (a
// null stays null); otherwise the server's compacted JSON. Errors: the
// decoding error of a value that is not JSON or not an object.
Result<std::string> marshalCursorMcpApprovalServer(std::string_view server);

// Compact JSON of an object with the given members (names and raw JSON
// values, in this order), without escaping "<", ">" and "&", without a line
// end: the encoding cursor-agent uses for what it hashes.
Result<std::string> marshalJSONStringifyCompatible(const std::vector<std::pair<std::string, std::string>>& members);

// For each server in name order: name, "-", and the first 16 hex digits of
// SHA-256 over {"path":<projectRoot as a JSON string, with the escaping
// form of "<", ">", "&", U+2028, U+2029>,"server":<approval form>}.
// Error: "marshal mcp_servers.<name> for cursor approval: …".
Result<std::vector<std::string>> cursorMcpApprovalKeys(const std::string& projectRoot,
                                                       const cursorMcpServers& servers);

// The project root of a work directory: "" for ""; else the directory with
// its links resolved (the given path when that fails), made absolute, and
// from there upward the first directory holding an entry named ".git"; the
// absolute directory itself when none does. With a non-empty stopAt that
// contains the directory, the search ends below stopAt.
std::string cursorProjectRoot(const std::string& workDir, const std::string& stopAt = {});

// ASCII letters and digits kept in their case, every run of other bytes one
// "-", "-" trimmed from both ends ("C:\work\my.repo" → "C-work-my-repo").
std::string cursorSlugifyPath(std::string_view path);

// Removes <projectDataDir>/mcp-auth.json (a single entry); missing is fine.
// Error: "remove prior cursor mcp auth file: …".
Status removeCursorMcpAuthFile(const std::string& projectDataDir);

// Makes <projectDataDir>/mcp-auth.json a symbolic link (symlinkFunc) to the
// resolved auth source, or where no link can be made a 0600 copy.
// Errors: the resolver's; "seed cursor mcp auth file: …".
Status seedCursorMcpAuthFile(const std::string& projectDataDir, const std::string& authSource);

// The credentials file an auth source names: trimmed; "~" and "~/…" below
// the user's home; then it must be absolute, and it may name the file or
// the Cursor project directory holding it. Errors:
// "CURSOR_MCP_AUTH_SOURCE is empty"; "resolve CURSOR_MCP_AUTH_SOURCE home
// directory: …"; "CURSOR_MCP_AUTH_SOURCE must be an absolute path to
// mcp-auth.json or its containing Cursor project directory"; "stat
// CURSOR_MCP_AUTH_SOURCE: …" (a dangling link included); "stat
// CURSOR_MCP_AUTH_SOURCE mcp-auth.json: …"; "CURSOR_MCP_AUTH_SOURCE must
// resolve to a file, got directory <path>"; "CURSOR_MCP_AUTH_SOURCE must
// point at mcp-auth.json, got <base name>".
Result<std::string> resolveCursorMcpAuthSource(std::string_view authSource);

// Copies src to a new file dst (0600, created exclusively, never through
// anything already there). A failed copy or close removes dst again.
// Errors: the open's, the creation's, the copy's or the close's.
Status copyCursorMcpAuthFile(const std::string& dst, const std::string& src);

}  // namespace kelm::daemon::execenv
