#pragma once
// The claimed task exactly as the server sends it, with the records it
// carries (agent definition, skills, repositories, Remote MCP connections …).
// Member names in the comments are the JSON keys; fields are in the order
// the server lists them, which is also the order they are written in.
// Reading and writing rules: daemon/wire_codec.h. Values are plain data:
// copy freely, no synchronisation of their own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/api/wire_record.h"

namespace kelm::daemon {

// Members marked "omit" are left out of the JSON when empty.

struct SkillFileData {
  std::string Path;      // "path"
  std::string Content;   // "content"
  std::string SHA256;    // "sha256", omit
  int64_t SizeBytes = 0; // "size_bytes", omit
  friend bool operator==(const SkillFileData&, const SkillFileData&) = default;
};

// An inline skill; also the bundle that skill-bundle resolution returns.
struct SkillData {
  std::string ID;           // "id"
  std::string Source;       // "source", omit
  std::string Name;         // "name"
  std::string Description;  // "description", omit
  std::string Hash;         // "hash", omit
  int64_t SizeBytes = 0;    // "size_bytes", omit
  std::string Content;      // "content"
  std::vector<SkillFileData> Files;  // "files", omit
  friend bool operator==(const SkillData&, const SkillData&) = default;
};

struct SkillFileRefData {
  std::string Path;       // "path"
  std::string SHA256;     // "sha256"
  int64_t SizeBytes = 0;  // "size_bytes"
  friend bool operator==(const SkillFileRefData&, const SkillFileRefData&) = default;
};

// A skill sent by reference, resolved as a bundle before the run.
struct SkillRefData {
  std::string ID;           // "id"
  std::string Source;       // "source"
  std::string Name;         // "name"
  std::string Description;  // "description", omit
  std::string Hash;         // "hash"
  int64_t SizeBytes = 0;    // "size_bytes"
  int64_t FileCount = 0;    // "file_count"
  std::vector<SkillFileRefData> Files;  // "files", omit
  friend bool operator==(const SkillRefData&, const SkillRefData&) = default;
};

struct RepoData {
  std::string URL;          // "url"
  std::string Description;  // "description", omit
  std::string Ref;          // "ref", omit
  friend bool operator==(const RepoData&, const RepoData&) = default;
};

struct ProjectResourceData {
  std::string ID;            // "id"
  std::string ResourceType;  // "resource_type"
  RawJSON ResourceRef;       // "resource_ref"
  std::string Label;         // "label", omit
  friend bool operator==(const ProjectResourceData&, const ProjectResourceData&) = default;
};

struct IssueStatusData {
  std::string Key;          // "key"
  std::string Name;         // "name"
  std::string Category;     // "category"
  std::string Description;  // "description", omit
  friend bool operator==(const IssueStatusData&, const IssueStatusData&) = default;
};

struct CoalescedCommentData {
  std::string ID;          // "id"
  std::string ThreadID;    // "thread_id", omit
  std::string AuthorType;  // "author_type", omit
  std::string AuthorName;  // "author_name", omit
  std::string Content;     // "content"
  std::string CreatedAt;   // "created_at", omit
  friend bool operator==(const CoalescedCommentData&, const CoalescedCommentData&) = default;
};

struct ChatAttachmentMeta {
  std::string ID;           // "id"
  std::string Filename;     // "filename"
  std::string ContentType;  // "content_type", omit
  friend bool operator==(const ChatAttachmentMeta&, const ChatAttachmentMeta&) = default;
};

struct PluginHookTool {
  std::string InstallationID;  // "installation_id"
  std::string HookKey;         // "hook_key"
  std::string Name;            // "name"
  std::string Description;     // "description"
  RawJSON InputSchema;         // "input_schema", omit
  friend bool operator==(const PluginHookTool&, const PluginHookTool&) = default;
};

struct DisabledRuntimeSkillData {
  std::string RuntimeID;  // "runtime_id"
  std::string Provider;   // "provider"
  std::string Root;       // "root"
  std::string Key;        // "key"
  std::string Name;       // "name", omit
  std::string Plugin;     // "plugin", omit
  friend bool operator==(const DisabledRuntimeSkillData&, const DisabledRuntimeSkillData&) = default;
};

struct ConnectedApp {
  std::string Provider;     // "provider"
  std::string ServerName;   // "server_name"
  std::string ToolkitSlug;  // "toolkit_slug"
  std::string ToolkitName;  // "toolkit_name", omit
  friend bool operator==(const ConnectedApp&, const ConnectedApp&) = default;
};

// One tool a Remote MCP connection is approved for.
struct Tool {
  std::string Name;          // "name"
  std::string Description;   // "description", omit
  RawJSON InputSchema;       // "input_schema"
  std::string SchemaDigest;  // "schema_digest"
  std::string Risk;          // "risk", omit
  friend bool operator==(const Tool&, const Tool&) = default;
};

// A server-approved Remote MCP connection of a task; the task's Remote MCP
// broker forwards the agent's requests to its endpoint.
struct Connection {
  std::string InstallationID;     // "installation_id"
  std::string ContributionID;     // "contribution_id"
  std::string ContributionKey;    // "contribution_key"
  std::string ConfigID;           // "config_id"
  int64_t ConfigRevision = 0;     // "config_revision"
  std::string Endpoint;           // "endpoint"
  RawJSON PublicConfig;           // "public_config", omit
  std::string Transport;          // "transport"
  std::vector<std::string> ProtocolVersions;      // "protocol_versions"
  std::vector<std::string> EndpointAllowedHosts;  // "endpoint_allowed_hosts", omit
  std::string CredentialHeader;   // "credential_header", omit
  std::vector<Tool> ApprovedTools;  // "approved_tools"
  std::string ToolSchemaDigest;   // "tool_schema_digest"
  std::string FailurePolicy;      // "failure_policy"
  friend bool operator==(const Connection&, const Connection&) = default;
};

// The agent definition of a task ("agent").
struct AgentData {
  std::string ID;            // "id"
  std::string Name;          // "name"
  std::string Instructions;  // "instructions"
  std::vector<SkillData> Skills;        // "skills", omit
  std::vector<SkillRefData> SkillRefs;  // "skill_refs", omit
  std::map<std::string, std::string> CustomEnv;  // "custom_env", omit
  std::vector<std::string> CustomArgs;  // "custom_args", omit
  RawJSON McpConfig;                    // "mcp_config", omit
  std::string Model;                    // "model", omit
  std::string ThinkingLevel;            // "thinking_level", omit
  std::string ServiceTier;              // "service_tier", omit
  std::vector<DisabledRuntimeSkillData> DisabledRuntimeSkills;  // "disabled_runtime_skills", omit
  RawJSON RuntimeConfig;                // "runtime_config", omit
  friend bool operator==(const AgentData&, const AgentData&) = default;
};

// The claimed task (78 members). Every member but id, agent_id, runtime_id,
// issue_id and workspace_id is left out when empty.
struct Task {
  bool StartClaimSupported = false;  // "start_claim_supported", omit
  std::string DispatchedAt;          // "dispatched_at", omit
  std::string ID;                    // "id"
  std::string AgentID;               // "agent_id"
  std::string RuntimeID;             // "runtime_id"
  std::string IssueID;               // "issue_id"
  std::string WorkspaceID;           // "workspace_id"
  std::string WorkspaceSlug;         // "workspace_slug", omit
  std::string IssueIdentifier;       // "issue_identifier", omit
  std::vector<Connection> RemoteMCPConnections;  // "remote_mcp_connections", omit
  std::string RemoteMCPDaemonToken;  // "remote_mcp_daemon_token", omit
  std::vector<PluginHookTool> PluginHookTools;   // "plugin_hook_tools", omit
  std::string WorkspaceContext;      // "workspace_context", omit
  std::vector<IssueStatusData> IssueStatuses;    // "issue_statuses", omit
  int64_t IssueStatusesOmitted = 0;  // "issue_statuses_omitted", omit
  std::string ThreadName;            // "thread_name", omit
  std::optional<AgentData> Agent;    // "agent", omit
  std::vector<ConnectedApp> ConnectedApps;       // "connected_apps", omit
  std::vector<RepoData> Repos;       // "repos", omit
  std::string ProjectID;             // "project_id", omit
  std::string ProjectTitle;          // "project_title", omit
  std::string ProjectDescription;    // "project_description", omit
  std::vector<ProjectResourceData> ProjectResources;  // "project_resources", omit
  bool IsLeaderTask = false;         // "is_leader_task", omit
  bool LeaderRoleResolved = false;   // "leader_role_resolved", omit
  std::string PriorSessionID;        // "prior_session_id", omit
  std::string PriorWorkDir;          // "prior_work_dir", omit
  bool PriorSessionResumeUnavailable = false;  // "prior_session_resume_unavailable", omit
  std::string TriggerCommentID;      // "trigger_comment_id", omit
  std::vector<std::string> CoalescedCommentIDs;         // "coalesced_comment_ids", omit
  std::vector<CoalescedCommentData> CoalescedComments;  // "coalesced_comments", omit
  std::string TriggerThreadID;       // "trigger_thread_id", omit
  std::string TriggerCommentContent; // "trigger_comment_content", omit
  std::string TriggerAuthorType;     // "trigger_author_type", omit
  std::string TriggerAuthorName;     // "trigger_author_name", omit
  int64_t NewCommentCount = 0;       // "new_comment_count", omit
  std::string NewCommentsSince;      // "new_comments_since", omit
  bool NewCommentsDeltaKnown = false;  // "new_comments_delta_known", omit
  bool IssueStateDeltaKnown = false;   // "issue_state_delta_known", omit
  std::vector<std::string> IssueChangedFields;  // "issue_changed_fields", omit
  std::string IssueStatus;           // "issue_status", omit
  std::string IssueAssigneeType;     // "issue_assignee_type", omit
  std::string IssueAssigneeID;       // "issue_assignee_id", omit
  std::string ChatSessionID;         // "chat_session_id", omit
  std::string ChatChannelType;       // "chat_channel_type", omit
  bool ChatChannelDeliversFiles = false;  // "chat_channel_delivers_files", omit
  std::string ChatType;              // "chat_type", omit
  bool ChatInThread = false;         // "chat_in_thread", omit
  std::string ChatMessage;           // "chat_message", omit
  std::vector<ChatAttachmentMeta> ChatMessageAttachments;  // "chat_message_attachments", omit
  bool ChatIntro = false;            // "chat_intro", omit
  std::string RegenerateQuickActionsFor;  // "regenerate_quick_actions_for", omit
  std::string AutopilotRunID;        // "autopilot_run_id", omit
  std::string AutopilotID;           // "autopilot_id", omit
  std::string AutopilotTitle;        // "autopilot_title", omit
  std::string AutopilotDescription;  // "autopilot_description", omit
  std::string AutopilotSource;       // "autopilot_source", omit
  RawJSON AutopilotTriggerPayload;   // "autopilot_trigger_payload", omit
  std::string QuickCreatePrompt;     // "quick_create_prompt", omit
  std::string QuickCreatePriority;   // "quick_create_priority", omit
  std::string QuickCreateDueDate;    // "quick_create_due_date", omit
  std::vector<std::string> QuickCreateAttachmentIDs;  // "quick_create_attachment_ids", omit
  RawJSON QuickCreateSourceContext;  // "quick_create_source_context", omit
  std::string WakeupID;              // "wakeup_id", omit
  std::string WakeupSystemRule;      // "wakeup_system_rule", omit
  std::string WakeupJoined;          // "wakeup_joined", omit
  std::string HandoffNote;           // "handoff_note", omit
  std::string SquadID;               // "squad_id", omit
  std::string SquadName;             // "squad_name", omit
  std::string ParentIssueID;         // "parent_issue_id", omit
  std::string ParentIssueIdentifier; // "parent_issue_identifier", omit
  std::string RequestingUserName;    // "requesting_user_name", omit
  std::string RequestingUserProfileDescription;  // "requesting_user_profile_description", omit
  std::string InitiatorType;         // "initiator_type", omit
  std::string InitiatorID;           // "initiator_id", omit
  std::string InitiatorName;         // "initiator_name", omit
  std::string InitiatorEmail;        // "initiator_email", omit
  std::string AuthToken;             // "auth_token", omit
  friend bool operator==(const Task&, const Task&) = default;
};

KELM_WIRE_RECORD(SkillFileData)
KELM_WIRE_RECORD(SkillData)
KELM_WIRE_RECORD(SkillFileRefData)
KELM_WIRE_RECORD(SkillRefData)
KELM_WIRE_RECORD(RepoData)
KELM_WIRE_RECORD(ProjectResourceData)
KELM_WIRE_RECORD(IssueStatusData)
KELM_WIRE_RECORD(CoalescedCommentData)
KELM_WIRE_RECORD(ChatAttachmentMeta)
KELM_WIRE_RECORD(PluginHookTool)
KELM_WIRE_RECORD(DisabledRuntimeSkillData)
KELM_WIRE_RECORD(ConnectedApp)
KELM_WIRE_RECORD(Tool)
KELM_WIRE_RECORD(Connection)
KELM_WIRE_RECORD(AgentData)
KELM_WIRE_RECORD(Task)

}  // namespace kelm::daemon
