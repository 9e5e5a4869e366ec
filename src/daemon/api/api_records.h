#pragma once
// The records the daemon exchanges with the server's daemon API besides the
// claimed task (daemon/api/task_record.h): claims, starts, heartbeats,
// registration, workspaces, garbage-collection checks and the bodies that
// report a task's life. Member names in the comments are the JSON keys;
// "omit" marks a member left out when empty. Reading and writing rules:
// daemon/wire_codec.h. Plain data: copy freely, no synchronisation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/process/exec_format.h"
#include "base/error.h"
#include "daemon/api/task_record.h"
#include "daemon/api/wire_record.h"

namespace kelm::agent {
// The repair hint inside a runtime's offline reason; every member omitted
// when empty.
void AppendJSON(std::string& out, const ExecFormatRepair& v);
Status ReadJSON(JSONReader& r, ExecFormatRepair& v);
}  // namespace kelm::agent

namespace kelm::daemon {

// ---- claiming ----

struct claimTasksRequest {
  std::string DaemonID;                 // "daemon_id"
  std::vector<std::string> RuntimeIDs;  // "runtime_ids"
  int64_t MaxTasks = 0;                 // "max_tasks"
  friend bool operator==(const claimTasksRequest&, const claimTasksRequest&) = default;
};

// The batch claim answer. viaWebSocket is kept in memory only: set by the
// websocket claim, cleared by the HTTP one, never read or written as JSON.
// A task of a claim answer that the daemon could not take (its record did
// not decode, or did not fit in the answer's limit): its id and runtime id
// as far as they could be read (either may be empty), and why.
struct untakenTask {
  std::string ID;
  std::string RuntimeID;
  std::string Reason;
  friend bool operator==(const untakenTask&, const untakenTask&) = default;
};

struct claimTasksResult {
  std::vector<Task> Tasks;              // "tasks"
  bool ClaimPollHintSupported = false;  // "claim_poll_hint_supported", omit
  int64_t NextDeferredTaskAfterMs = 0;  // "next_deferred_task_after_ms", omit
  bool viaWebSocket = false;
  // Not on the wire: filled by the claim answer reader (claim_answer.h).
  std::vector<untakenTask> Untaken;
  // Not on the wire: why the answer ended early when it was cut short after
  // its tasks began to arrive; the tasks above are those read before.
  Error answerCut;
  friend bool operator==(const claimTasksResult&, const claimTasksResult&) = default;
};

struct legacyClaimResponse {
  std::optional<Task> Task_;  // "task"
  friend bool operator==(const legacyClaimResponse&, const legacyClaimResponse&) = default;
};

// ---- starting ----

struct startTaskClaimRequest {
  std::string RuntimeID;                  // "runtime_id"
  std::vector<std::string> Capabilities;  // "capabilities"
  std::string DispatchedAt;               // "dispatched_at"
  friend bool operator==(const startTaskClaimRequest&, const startTaskClaimRequest&) = default;
};

struct startTaskRequest {
  std::vector<std::string> Capabilities;  // "capabilities"
  friend bool operator==(const startTaskRequest&, const startTaskRequest&) = default;
};

struct startTaskResponse {
  std::string SupplementCapability;  // "supplement_capability"
  friend bool operator==(const startTaskResponse&, const startTaskResponse&) = default;
};

// ---- heartbeat ----

struct heartbeatRequest {
  std::string RuntimeID;             // "runtime_id"
  bool SupportsBatchImport = true;   // "supports_batch_import"
  friend bool operator==(const heartbeatRequest&, const heartbeatRequest&) = default;
};

struct PendingUpdate {
  std::string ID;             // "id"
  std::string TargetVersion;  // "target_version"
  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

struct PendingRequest {
  std::string ID;  // "id"
  friend bool operator==(const PendingRequest&, const PendingRequest&) = default;
};

struct PendingLocalSkillImport {
  std::string ID;        // "id"
  std::string SkillKey;  // "skill_key"
  friend bool operator==(const PendingLocalSkillImport&, const PendingLocalSkillImport&) = default;
};

// The heartbeat acknowledgement (HTTP answer and websocket payload alike).
struct DaemonHeartbeatAckPayload {
  std::string RuntimeID;                        // "runtime_id"
  std::string Status;                           // "status"
  std::vector<std::string> ServerCapabilities;  // "server_capabilities", omit
  bool RuntimeGone = false;                     // "runtime_gone", omit
  std::optional<PendingUpdate> PendingUpdate_;  // "pending_update", omit
  std::optional<PendingRequest> PendingModelList;    // "pending_model_list", omit
  std::optional<PendingRequest> PendingLocalSkills;  // "pending_local_skills", omit
  std::optional<PendingLocalSkillImport> PendingLocalSkillImport_;   // "pending_local_skill_import", omit
  std::vector<PendingLocalSkillImport> PendingLocalSkillImports;     // "pending_local_skill_imports", omit
  friend bool operator==(const DaemonHeartbeatAckPayload&, const DaemonHeartbeatAckPayload&) = default;
};

// ---- registration ----

// The register request. Members go out in sorted key order. Each runtime
// record is a flat object of text members ("name", "status", "type",
// "version", and "profile_id" for a custom runtime profile), so its keys go
// out sorted too. FailedProfiles absent is sent as null, which the server
// tells apart from an empty list.
struct RegisterRequest {
  std::string CLIVersion;                                                         // "cli_version"
  std::string DaemonID;                                                           // "daemon_id"
  std::string DeviceName;                                                         // "device_name"
  std::optional<std::vector<std::map<std::string, std::string>>> FailedProfiles;  // "failed_profiles"
  std::string LaunchedBy;                                                         // "launched_by"
  std::vector<std::string> LegacyDaemonIDs;                                       // "legacy_daemon_ids"
  std::vector<std::map<std::string, std::string>> Runtimes;                       // "runtimes"
  std::string WorkspaceID;                                                        // "workspace_id"
  friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};

struct Runtime {
  std::string ID;         // "id"
  std::string Name;       // "name"
  std::string Provider;   // "provider"
  std::string Status;     // "status"
  std::string ProfileID;  // "profile_id", omit
  friend bool operator==(const Runtime&, const Runtime&) = default;
};

struct RegisterResponse {
  std::vector<Runtime> Runtimes;  // "runtimes"
  std::vector<RepoData> Repos;    // "repos"
  std::string ReposVersion;       // "repos_version"
  RawJSON Settings;               // "settings", omit
  friend bool operator==(const RegisterResponse&, const RegisterResponse&) = default;
};

struct RuntimeOfflineReason {
  std::string Code;                               // "code"
  std::string Detail;                             // "detail", omit
  std::optional<agent::ExecFormatRepair> Repair;  // "repair", omit
  bool Installing = false;                        // "installing", omit
  friend bool operator==(const RuntimeOfflineReason&, const RuntimeOfflineReason&) = default;
};

struct deregisterRequest {
  std::vector<std::string> RuntimeIDs;                          // "runtime_ids"
  std::map<std::string, RuntimeOfflineReason> OfflineReasons;   // "offline_reasons", omit
  friend bool operator==(const deregisterRequest&, const deregisterRequest&) = default;
};

struct RenewTokenResponse {
  std::string ExpiresAt;  // "expires_at"
  bool Renewed = false;   // "renewed"
  friend bool operator==(const RenewTokenResponse&, const RenewTokenResponse&) = default;
};

// ---- workspaces ----

struct WorkspaceInfo {
  std::string ID;    // "id"
  std::string Name;  // "name"
  friend bool operator==(const WorkspaceInfo&, const WorkspaceInfo&) = default;
};

struct WorkspaceReposResponse {
  std::string WorkspaceID;      // "workspace_id"
  std::vector<RepoData> Repos;  // "repos"
  std::string ReposVersion;     // "repos_version"
  RawJSON Settings;             // "settings", omit
  friend bool operator==(const WorkspaceReposResponse&, const WorkspaceReposResponse&) = default;
};

struct RuntimeProfile {
  std::string ID;                         // "id"
  std::string WorkspaceID;                // "workspace_id"
  std::string DisplayName;                // "display_name"
  std::string ProtocolFamily;             // "protocol_family"
  std::string RuntimeType;                // "runtime_type"
  std::string CommandName;                // "command_name"
  std::optional<std::string> Description; // "description"
  std::vector<std::string> FixedArgs;     // "fixed_args"
  std::string Visibility;                 // "visibility"
  bool Enabled = false;                   // "enabled"
  friend bool operator==(const RuntimeProfile&, const RuntimeProfile&) = default;
};

struct RuntimeProfilesResponse {
  std::string WorkspaceID;                     // "workspace_id"
  std::vector<RuntimeProfile> RuntimeProfiles; // "runtime_profiles"
  friend bool operator==(const RuntimeProfilesResponse&, const RuntimeProfilesResponse&) = default;
};

// ---- garbage-collection checks ----

struct issueGCBatchRequest {
  std::vector<std::string> IssueIDs;  // "issue_ids"
};

// One issue's check. Err holds the failure of a per-issue lookup; it lives
// in memory only and never touches JSON.
struct IssueGCCheckResult {
  std::string ID;         // "id"
  bool Found = false;     // "found"
  std::string Status;     // "status", omit
  std::string Category;   // "category", omit
  std::string UpdatedAt;  // "updated_at", omit
  Error Err;
};

struct issueGCBatchResponse {
  std::vector<IssueGCCheckResult> Issues;  // "issues"
};

struct IssueGCStatus {
  std::string Status;     // "status"
  std::string Category;   // "category", omit
  std::string UpdatedAt;  // "updated_at"
  friend bool operator==(const IssueGCStatus&, const IssueGCStatus&) = default;
};

struct ChatSessionGCStatus {
  std::string Status;     // "status"
  std::string UpdatedAt;  // "updated_at"
  friend bool operator==(const ChatSessionGCStatus&, const ChatSessionGCStatus&) = default;
};

struct AutopilotRunGCStatus {
  std::string Status;       // "status"
  std::string CompletedAt;  // "completed_at"
  friend bool operator==(const AutopilotRunGCStatus&, const AutopilotRunGCStatus&) = default;
};

struct TaskGCStatus {
  std::string Status;       // "status"
  std::string CompletedAt;  // "completed_at"
  friend bool operator==(const TaskGCStatus&, const TaskGCStatus&) = default;
};

// ---- a task's life ----

struct progressRequest {
  std::string Summary;  // "summary"
  int64_t Step = 0;     // "step"
  int64_t Total = 0;    // "total"
};

// One message of a task's transcript. OutputTruncated: absent when unknown,
// else whether the output was shortened. CreatedAt: RFC 3339 text (the
// sender formats it; base/gofmt.h FormatRFC3339Nano).
struct TaskMessageData {
  std::string CallID;    // "call_id", omit
  int64_t Seq = 0;       // "seq"
  std::string Type;      // "type"
  std::string Tool_;     // "tool", omit
  std::string Content;   // "content", omit
  nlohmann::json Input;  // "input", omit
  std::string Output;    // "output", omit
  std::string CreatedAt; // "created_at"
  std::optional<bool> OutputTruncated;  // "output_truncated", omit
  friend bool operator==(const TaskMessageData&, const TaskMessageData&) = default;
};

struct taskMessagesRequest {
  std::vector<TaskMessageData> Messages;  // "messages"
};

// Token counts of one model; the cost in ticks of 1e-10 US dollar is left
// out at 0 while the four counts are always written.
struct TaskUsageEntry {
  std::string Provider;        // "provider"
  std::string Model;           // "model"
  int64_t InputTokens = 0;     // "input_tokens"
  int64_t OutputTokens = 0;    // "output_tokens"
  int64_t CacheReadTokens = 0; // "cache_read_tokens"
  int64_t CacheWriteTokens = 0;// "cache_write_tokens"
  int64_t CostUSDTicks = 0;    // "cost_usd_ticks", omit
  friend bool operator==(const TaskUsageEntry&, const TaskUsageEntry&) = default;
};

struct taskUsageRequest {
  std::vector<TaskUsageEntry> Usage;  // "usage"
};

struct pinSessionRequest {
  std::string SessionID;  // "session_id", omit
  std::string WorkDir;    // "work_dir", omit
};

struct waitLocalDirectoryRequest {
  std::string Reason;  // "reason"
};

struct cancelAckRequest {
  std::string BranchName;      // "branch_name", omit
  std::string DurableWorkDir;  // "durable_work_dir", omit
  std::string ErrorMessage;    // "error_message", omit
  std::string FailureReason;   // "failure_reason", omit
};

// What a finished run leaves besides its output or error text.
struct TaskReportDetails {
  std::string SessionID;
  std::string WorkDir;
  std::string DurableWorkDir;
  std::string FailureReason;  // fail reports only
  bool SessionRolloutMissing = false;
  std::string RetiredSessionID;
};

// "output" is always written.
struct completeTaskRequest {
  std::string Output;            // "output"
  std::string BranchName;        // "branch_name", omit
  std::string SessionID;         // "session_id", omit
  std::string WorkDir;           // "work_dir", omit
  std::string DurableWorkDir;    // "durable_work_dir", omit
  bool SessionRolloutMissing = false;  // "session_rollout_missing", omit
  std::string RetiredSessionID;  // "retired_session_id", omit
  friend bool operator==(const completeTaskRequest&, const completeTaskRequest&) = default;
};

// "error" is always written, also when empty.
struct failTaskRequest {
  std::string Error_;            // "error"
  std::string SessionID;         // "session_id", omit
  std::string WorkDir;           // "work_dir", omit
  std::string DurableWorkDir;    // "durable_work_dir", omit
  std::string BranchName;        // "branch_name", omit
  std::string FailureReason;     // "failure_reason", omit
  bool SessionRolloutMissing = false;  // "session_rollout_missing", omit
  std::string RetiredSessionID;  // "retired_session_id", omit
  friend bool operator==(const failTaskRequest&, const failTaskRequest&) = default;
};

struct taskStatusResponse {
  std::string Status;  // "status"
};

// Mid-run guidance; an empty CommentID means none is waiting.
struct TaskSupplement {
  std::string CommentID;   // "comment_id"
  std::string AuthorName;  // "author_name"
  std::string Content;     // "content"
  friend bool operator==(const TaskSupplement&, const TaskSupplement&) = default;
};

// "error" is always written, also when empty.
struct supplementAckRequest {
  bool Delivered = false;  // "delivered"
  std::string Error_;      // "error"
};

struct skillBundleRequest {
  std::vector<SkillRefData> Skills;  // "skills"
};

struct skillBundleResponse {
  std::vector<SkillData> Bundles;  // "bundles"
};

struct remoteMCPCredentialResponse {
  std::string CredentialHeader;  // "credential_header"
  std::string Credential;        // "credential"
};

struct pluginHookRequest {
  std::string InstallationID;  // "installation_id"
  std::string HookKey;         // "hook_key"
  RawJSON Input;               // "input", omit
};

struct pluginHookResponse {
  std::string Status;  // "status"
  RawJSON Output;      // "output", omit
  std::string Error_;  // "error", omit
};

KELM_WIRE_RECORD(claimTasksRequest)
KELM_WIRE_RECORD(claimTasksResult)
KELM_WIRE_RECORD(legacyClaimResponse)
KELM_WIRE_RECORD(startTaskClaimRequest)
KELM_WIRE_RECORD(startTaskRequest)
KELM_WIRE_RECORD(startTaskResponse)
KELM_WIRE_RECORD(heartbeatRequest)
KELM_WIRE_RECORD(PendingUpdate)
KELM_WIRE_RECORD(PendingRequest)
KELM_WIRE_RECORD(PendingLocalSkillImport)
KELM_WIRE_RECORD(DaemonHeartbeatAckPayload)
KELM_WIRE_RECORD(RegisterRequest)
KELM_WIRE_RECORD(Runtime)
KELM_WIRE_RECORD(RegisterResponse)
KELM_WIRE_RECORD(RuntimeOfflineReason)
KELM_WIRE_RECORD(deregisterRequest)
KELM_WIRE_RECORD(RenewTokenResponse)
KELM_WIRE_RECORD(WorkspaceInfo)
KELM_WIRE_RECORD(WorkspaceReposResponse)
KELM_WIRE_RECORD(RuntimeProfile)
KELM_WIRE_RECORD(RuntimeProfilesResponse)
KELM_WIRE_RECORD(issueGCBatchRequest)
KELM_WIRE_RECORD(IssueGCCheckResult)
KELM_WIRE_RECORD(issueGCBatchResponse)
KELM_WIRE_RECORD(IssueGCStatus)
KELM_WIRE_RECORD(ChatSessionGCStatus)
KELM_WIRE_RECORD(AutopilotRunGCStatus)
KELM_WIRE_RECORD(TaskGCStatus)
KELM_WIRE_RECORD(progressRequest)
KELM_WIRE_RECORD(TaskMessageData)
KELM_WIRE_RECORD(taskMessagesRequest)
KELM_WIRE_RECORD(TaskUsageEntry)
KELM_WIRE_RECORD(taskUsageRequest)
KELM_WIRE_RECORD(pinSessionRequest)
KELM_WIRE_RECORD(waitLocalDirectoryRequest)
KELM_WIRE_RECORD(cancelAckRequest)
KELM_WIRE_RECORD(completeTaskRequest)
KELM_WIRE_RECORD(failTaskRequest)
KELM_WIRE_RECORD(taskStatusResponse)
KELM_WIRE_RECORD(TaskSupplement)
KELM_WIRE_RECORD(supplementAckRequest)
KELM_WIRE_RECORD(skillBundleRequest)
KELM_WIRE_RECORD(skillBundleResponse)
KELM_WIRE_RECORD(remoteMCPCredentialResponse)
KELM_WIRE_RECORD(pluginHookRequest)
KELM_WIRE_RECORD(pluginHookResponse)

}  // namespace kelm::daemon
