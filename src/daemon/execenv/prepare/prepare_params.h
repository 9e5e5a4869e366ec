#pragma once
// The inputs of Prepare and Reuse (prepare.h), and the JSON forms in which
// they and the resulting Environment cross the preparation helper process.
//
// JSON: every member keyed by its field name, in declared order, always
// written. Absent maps and lists travel as null (kept apart from empty ones,
// so a round trip returns what was sent); McpConfig is embedded as the JSON
// value it holds, null when absent; the gateway pin carries its token in
// clear, so an encoded record must never be logged. Reading matches member
// names in any letter case, skips unknown members, and fails on a member of
// the wrong type as Go's decoder does.
//
// Plain values; the functions are pure and safe for concurrent use.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/execenv/prepare/environment.h"
#include "daemon/execenv/worktree/local_worktree.h"
#include "daemon/execenv/openclaw/openclaw_config.h"
#include "daemon/execenv/prepare/task_context.h"
#include "daemon/api/wire_record.h"

namespace kelm::daemon::execenv {

using StringMap = std::map<std::string, std::string>;

// Filled by the task runner for a fresh preparation.
struct PrepareParams {
  // Required; with WorkspaceSlug and IssueIdentifier they give the root.
  std::string WorkspacesRoot;
  std::string WorkspaceID;
  std::string WorkspaceSlug;
  std::string TaskID;
  std::string IssueIdentifier;
  std::string AgentName;  // for the worktree's branch plan
  // The caller already holds the root's claim: no lock, no reset here.
  bool EnvRootPreclaimed = false;
  std::string Profile;  // the command-line profile
  std::string Provider;  // the agent program kind
  std::string CodexVersion;
  std::string OpenclawBin;  // the configured OpenClaw program; may be empty
  RawJSON McpConfig;  // the task's MCP configuration; empty: none
  std::string CursorMcpAuthSource;
  OpenclawGatewayPin OpenclawGateway;
  std::string LocalWorkDir;  // a user's own directory to work in directly
  std::optional<LocalWorktreeParams> LocalWorktree;  // only LocalPath is taken
  std::string HermesSourceHome;
  bool HermesSourceMustExist = false;
  std::string HermesMemoryStore;
  std::string HermesSessionStore;
  std::optional<StringMap> HermesEnv;
  std::optional<StringMap> ReasonixEnv;
  std::optional<std::vector<std::string>> CodexCustomArgs;
  TaskContextForEnv Task;
  friend bool operator==(const PrepareParams&, const PrepareParams&) = default;
};

// Filled by the task runner for a follow-up turn in a prior work directory.
struct ReuseParams {
  std::string WorkspacesRoot;  // for the workspaces-root marker; may be empty
  std::string WorkDir;         // the prior work directory
  std::string Provider;
  std::string CodexVersion;
  std::string ResumeSessionID;  // the agent session the turn resumes
  std::string OpenclawBin;
  RawJSON McpConfig;
  std::string CursorMcpAuthSource;
  OpenclawGatewayPin OpenclawGateway;
  std::string Profile;
  // WorkDir is the user's own directory (the task runner never sets it).
  bool LocalDirectory = false;
  std::string HermesSourceHome;
  bool HermesSourceMustExist = false;
  std::optional<StringMap> HermesEnv;
  std::string HermesMemoryStore;
  std::string HermesSessionStore;
  std::optional<StringMap> ReasonixEnv;
  std::optional<std::vector<std::string>> CodexCustomArgs;
  TaskContextForEnv Task;
  friend bool operator==(const ReuseParams&, const ReuseParams&) = default;
};

// Compact JSON of each record.
std::string MarshalPrepareParams(const PrepareParams& params);
std::string MarshalReuseParams(const ReuseParams& params);
// The exported members of an Environment: RootDir, WorkDir, LocalDirectory,
// KelmConfigRoot, LocalWorktree (its own form, or null), CodexHome,
// ClaudeSettingsPath, OpenclawConfigPath, OpenclawIncludeRoot,
// CursorDataDir, HermesHome, HermesSessionStore,
// HermesSessionHistoryPresent, QwenpawWorkspace. The logger and the lock
// are not carried.
std::string MarshalEnvironment(const Environment& env);

// Decode one document holding the record. A McpConfig of null decodes as
// empty. Errors: the reader's ("unexpected end of JSON input", …) and Go's
// type-mismatch texts.
Result<PrepareParams> UnmarshalPrepareParams(std::string_view text);
Result<ReuseParams> UnmarshalReuseParams(std::string_view text);
// The Environment comes back without a logger and without a lock.
Result<Environment> UnmarshalEnvironment(std::string_view text);

// The member-level forms, for records that embed these (the helper's
// request and answer).
void AppendJSON(std::string& out, const PrepareParams& v);
Status ReadJSON(JSONReader& r, PrepareParams& v);
void AppendJSON(std::string& out, const ReuseParams& v);
Status ReadJSON(JSONReader& r, ReuseParams& v);
void AppendJSON(std::string& out, const Environment& v);
Status ReadJSON(JSONReader& r, Environment& v);
void AppendJSON(std::string& out, const TaskContextForEnv& v);
Status ReadJSON(JSONReader& r, TaskContextForEnv& v);

}  // namespace kelm::daemon::execenv
