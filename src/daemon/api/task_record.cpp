// Member lists of the records in task_record.h; generated from its field comments
// and kept in step with them by hand.

#include "daemon/api/task_record.h"

#include "daemon/api/wire_codec.h"

namespace kelm::daemon {

using wire::F;

namespace {
// Ties each JSON key to a member by a pointer to member, so one list serves both writing and
// reading. A true third argument to F is the header's "omit" mark. With Path "a.md" and the other
// members empty, path and content are written, sha256 and size_bytes are not. A member missing
// from the list would be neither written nor read, yet the defaulted operator== would still
// compare it.
constexpr auto kSkillFileDataFields = std::make_tuple(
    F("path", &SkillFileData::Path),
    F("content", &SkillFileData::Content),
    F("sha256", &SkillFileData::SHA256, true),
    F("size_bytes", &SkillFileData::SizeBytes, true));
}  // namespace

// The overload is chosen by the type of v. The list passed on must belong to that same type, since
// its member pointers cannot be applied to another record.
void AppendJSON(std::string& out, const SkillFileData& v) { wire::AppendRecord(out, v, kSkillFileDataFields); }

// Fills v in place and hands back ReadRecord's Status unchanged, so check it before using v. The
// last argument is a plain string that nothing ties to the type; renaming the record means
// changing it by hand.
Status ReadJSON(JSONReader& r, SkillFileData& v) { return wire::ReadRecord(r, v, kSkillFileDataFields, "SkillFileData"); }

namespace {
// An inline skill without files has no files key rather than an empty array. Its id, name and
// content keys are present even when their members are empty.
constexpr auto kSkillDataFields = std::make_tuple(
    F("id", &SkillData::ID),
    F("source", &SkillData::Source, true),
    F("name", &SkillData::Name),
    F("description", &SkillData::Description, true),
    F("hash", &SkillData::Hash, true),
    F("size_bytes", &SkillData::SizeBytes, true),
    F("content", &SkillData::Content),
    F("files", &SkillData::Files, true));
}  // namespace

// The elements of files are SkillFileData records, so a change to that record's keys also changes
// the JSON of a skill, and of the agent and task that carry it.
void AppendJSON(std::string& out, const SkillData& v) { wire::AppendRecord(out, v, kSkillDataFields); }

Status ReadJSON(JSONReader& r, SkillData& v) { return wire::ReadRecord(r, v, kSkillDataFields, "SkillData"); }

namespace {
// Unlike SkillFileData this has no content key, and nothing is marked omit: a reference with an
// empty hash and size 0 still writes all three keys.
constexpr auto kSkillFileRefDataFields = std::make_tuple(
    F("path", &SkillFileRefData::Path),
    F("sha256", &SkillFileRefData::SHA256),
    F("size_bytes", &SkillFileRefData::SizeBytes));
}  // namespace

void AppendJSON(std::string& out, const SkillFileRefData& v) { wire::AppendRecord(out, v, kSkillFileRefDataFields); }

Status ReadJSON(JSONReader& r, SkillFileRefData& v) { return wire::ReadRecord(r, v, kSkillFileRefDataFields, "SkillFileRefData"); }

namespace {
// source, hash and size_bytes are written even when empty, whereas SkillData leaves them out, so
// the two lists cannot be merged without changing the JSON. file_count is a member apart from
// files: with FileCount 3 and Files empty, the count is written and the files key is not. Code
// that changes Files has to set FileCount itself.
constexpr auto kSkillRefDataFields = std::make_tuple(
    F("id", &SkillRefData::ID),
    F("source", &SkillRefData::Source),
    F("name", &SkillRefData::Name),
    F("description", &SkillRefData::Description, true),
    F("hash", &SkillRefData::Hash),
    F("size_bytes", &SkillRefData::SizeBytes),
    F("file_count", &SkillRefData::FileCount),
    F("files", &SkillRefData::Files, true));
}  // namespace

void AppendJSON(std::string& out, const SkillRefData& v) { wire::AppendRecord(out, v, kSkillRefDataFields); }

Status ReadJSON(JSONReader& r, SkillRefData& v) { return wire::ReadRecord(r, v, kSkillRefDataFields, "SkillRefData"); }

namespace {
// A repository with only a URL is written as a single key. An empty ref is left out, so the
// receiver cannot tell it from one that was never set.
constexpr auto kRepoDataFields = std::make_tuple(
    F("url", &RepoData::URL),
    F("description", &RepoData::Description, true),
    F("ref", &RepoData::Ref, true));
}  // namespace

void AppendJSON(std::string& out, const RepoData& v) { wire::AppendRecord(out, v, kRepoDataFields); }

Status ReadJSON(JSONReader& r, RepoData& v) { return wire::ReadRecord(r, v, kRepoDataFields, "RepoData"); }

namespace {
// resource_ref is a RawJSON member, so the keys inside it are not described by any list here. It
// has no omit mark, and the key is therefore written for every resource.
constexpr auto kProjectResourceDataFields = std::make_tuple(
    F("id", &ProjectResourceData::ID),
    F("resource_type", &ProjectResourceData::ResourceType),
    F("resource_ref", &ProjectResourceData::ResourceRef),
    F("label", &ProjectResourceData::Label, true));
}  // namespace

void AppendJSON(std::string& out, const ProjectResourceData& v) { wire::AppendRecord(out, v, kProjectResourceDataFields); }

Status ReadJSON(JSONReader& r, ProjectResourceData& v) { return wire::ReadRecord(r, v, kProjectResourceDataFields, "ProjectResourceData"); }

namespace {
// Elements of the task's issue_statuses. A status with an empty category still writes that key;
// only description may be missing.
constexpr auto kIssueStatusDataFields = std::make_tuple(
    F("key", &IssueStatusData::Key),
    F("name", &IssueStatusData::Name),
    F("category", &IssueStatusData::Category),
    F("description", &IssueStatusData::Description, true));
}  // namespace

void AppendJSON(std::string& out, const IssueStatusData& v) { wire::AppendRecord(out, v, kIssueStatusDataFields); }

Status ReadJSON(JSONReader& r, IssueStatusData& v) { return wire::ReadRecord(r, v, kIssueStatusDataFields, "IssueStatusData"); }

namespace {
// Just id and content are certain to be present, so a reader of this JSON must cope with a comment
// that names no author, thread or time. created_at is held as text, so this record does no date
// conversion and keeps no time type.
constexpr auto kCoalescedCommentDataFields = std::make_tuple(
    F("id", &CoalescedCommentData::ID),
    F("thread_id", &CoalescedCommentData::ThreadID, true),
    F("author_type", &CoalescedCommentData::AuthorType, true),
    F("author_name", &CoalescedCommentData::AuthorName, true),
    F("content", &CoalescedCommentData::Content),
    F("created_at", &CoalescedCommentData::CreatedAt, true));
}  // namespace

void AppendJSON(std::string& out, const CoalescedCommentData& v) { wire::AppendRecord(out, v, kCoalescedCommentDataFields); }

Status ReadJSON(JSONReader& r, CoalescedCommentData& v) { return wire::ReadRecord(r, v, kCoalescedCommentDataFields, "CoalescedCommentData"); }

namespace {
// Carries only what describes an attachment; there is no member for its bytes. An empty content
// type is left out, while an empty filename is still written.
constexpr auto kChatAttachmentMetaFields = std::make_tuple(
    F("id", &ChatAttachmentMeta::ID),
    F("filename", &ChatAttachmentMeta::Filename),
    F("content_type", &ChatAttachmentMeta::ContentType, true));
}  // namespace

void AppendJSON(std::string& out, const ChatAttachmentMeta& v) { wire::AppendRecord(out, v, kChatAttachmentMetaFields); }

Status ReadJSON(JSONReader& r, ChatAttachmentMeta& v) { return wire::ReadRecord(r, v, kChatAttachmentMetaFields, "ChatAttachmentMeta"); }

namespace {
// The omit marks are the reverse of those in the Tool list for two keys of the same name: here
// description is written even when empty and input_schema may be left out, in Tool it is the other
// way round. Keep them apart when copying entries between the lists.
constexpr auto kPluginHookToolFields = std::make_tuple(
    F("installation_id", &PluginHookTool::InstallationID),
    F("hook_key", &PluginHookTool::HookKey),
    F("name", &PluginHookTool::Name),
    F("description", &PluginHookTool::Description),
    F("input_schema", &PluginHookTool::InputSchema, true));
}  // namespace

void AppendJSON(std::string& out, const PluginHookTool& v) { wire::AppendRecord(out, v, kPluginHookToolFields); }

Status ReadJSON(JSONReader& r, PluginHookTool& v) { return wire::ReadRecord(r, v, kPluginHookToolFields, "PluginHookTool"); }

namespace {
// The first four keys are written even when empty; name and plugin appear only when set.
constexpr auto kDisabledRuntimeSkillDataFields = std::make_tuple(
    F("runtime_id", &DisabledRuntimeSkillData::RuntimeID),
    F("provider", &DisabledRuntimeSkillData::Provider),
    F("root", &DisabledRuntimeSkillData::Root),
    F("key", &DisabledRuntimeSkillData::Key),
    F("name", &DisabledRuntimeSkillData::Name, true),
    F("plugin", &DisabledRuntimeSkillData::Plugin, true));
}  // namespace

void AppendJSON(std::string& out, const DisabledRuntimeSkillData& v) { wire::AppendRecord(out, v, kDisabledRuntimeSkillDataFields); }

Status ReadJSON(JSONReader& r, DisabledRuntimeSkillData& v) { return wire::ReadRecord(r, v, kDisabledRuntimeSkillDataFields, "DisabledRuntimeSkillData"); }

namespace {
// toolkit_slug is written in every case but toolkit_name is not, so code that reads this JSON
// cannot count on having a name to show.
constexpr auto kConnectedAppFields = std::make_tuple(
    F("provider", &ConnectedApp::Provider),
    F("server_name", &ConnectedApp::ServerName),
    F("toolkit_slug", &ConnectedApp::ToolkitSlug),
    F("toolkit_name", &ConnectedApp::ToolkitName, true));
}  // namespace

void AppendJSON(std::string& out, const ConnectedApp& v) { wire::AppendRecord(out, v, kConnectedAppFields); }

Status ReadJSON(JSONReader& r, ConnectedApp& v) { return wire::ReadRecord(r, v, kConnectedAppFields, "ConnectedApp"); }

namespace {
// input_schema and schema_digest both lack the omit mark, so an approved tool has both keys even
// when one of them is empty.
constexpr auto kToolFields = std::make_tuple(
    F("name", &Tool::Name),
    F("description", &Tool::Description, true),
    F("input_schema", &Tool::InputSchema),
    F("schema_digest", &Tool::SchemaDigest),
    F("risk", &Tool::Risk, true));
}  // namespace

void AppendJSON(std::string& out, const Tool& v) { wire::AppendRecord(out, v, kToolFields); }

Status ReadJSON(JSONReader& r, Tool& v) { return wire::ReadRecord(r, v, kToolFields, "Tool"); }

namespace {
// The lists differ in how they show emptiness: protocol_versions and approved_tools keep their
// keys when the vector is empty, while endpoint_allowed_hosts disappears. For the hosts, "none
// given" and "empty list" are therefore the same in the JSON, and code using the record has to
// treat them alike.
constexpr auto kConnectionFields = std::make_tuple(
    F("installation_id", &Connection::InstallationID),
    F("contribution_id", &Connection::ContributionID),
    F("contribution_key", &Connection::ContributionKey),
    F("config_id", &Connection::ConfigID),
    F("config_revision", &Connection::ConfigRevision),
    F("endpoint", &Connection::Endpoint),
    F("public_config", &Connection::PublicConfig, true),
    F("transport", &Connection::Transport),
    F("protocol_versions", &Connection::ProtocolVersions),
    F("endpoint_allowed_hosts", &Connection::EndpointAllowedHosts, true),
    F("credential_header", &Connection::CredentialHeader, true),
    F("approved_tools", &Connection::ApprovedTools),
    F("tool_schema_digest", &Connection::ToolSchemaDigest),
    F("failure_policy", &Connection::FailurePolicy));
}  // namespace

// approved_tools nests Tool records, so the connection's JSON also depends on the Tool list.
void AppendJSON(std::string& out, const Connection& v) { wire::AppendRecord(out, v, kConnectionFields); }

Status ReadJSON(JSONReader& r, Connection& v) { return wire::ReadRecord(r, v, kConnectionFields, "Connection"); }

namespace {
// skills and skill_refs are separate keys with separate record types; both are marked omit, so
// either, both or neither may appear. custom_env is a std::map, which is iterated in key order:
// entries received as B, then A are visited as A, then B, so code must not rely on their original
// order. mcp_config and runtime_config are RawJSON and have no key list here.
constexpr auto kAgentDataFields = std::make_tuple(
    F("id", &AgentData::ID),
    F("name", &AgentData::Name),
    F("instructions", &AgentData::Instructions),
    F("skills", &AgentData::Skills, true),
    F("skill_refs", &AgentData::SkillRefs, true),
    F("custom_env", &AgentData::CustomEnv, true),
    F("custom_args", &AgentData::CustomArgs, true),
    F("mcp_config", &AgentData::McpConfig, true),
    F("model", &AgentData::Model, true),
    F("thinking_level", &AgentData::ThinkingLevel, true),
    F("service_tier", &AgentData::ServiceTier, true),
    F("disabled_runtime_skills", &AgentData::DisabledRuntimeSkills, true),
    F("runtime_config", &AgentData::RuntimeConfig, true));
}  // namespace

void AppendJSON(std::string& out, const AgentData& v) { wire::AppendRecord(out, v, kAgentDataFields); }

// A status from here concerns the whole agent definition, nested skills included, since these are
// members of v.
Status ReadJSON(JSONReader& r, AgentData& v) { return wire::ReadRecord(r, v, kAgentDataFields, "AgentData"); }

namespace {
// Begins with two optional keys, so id is not the first key written when either is set. A new
// member needs an entry at the matching place in both this list and the struct, with the same omit
// choice. agent is the only std::optional member among these records, which lets the struct tell
// "no agent" from an agent whose fields are empty. issue_statuses_omitted is a number, not a flag,
// despite how it reads beside the flags.
constexpr auto kTaskFields = std::make_tuple(
    F("start_claim_supported", &Task::StartClaimSupported, true),
    F("dispatched_at", &Task::DispatchedAt, true),
    F("id", &Task::ID),
    F("agent_id", &Task::AgentID),
    F("runtime_id", &Task::RuntimeID),
    F("issue_id", &Task::IssueID),
    F("workspace_id", &Task::WorkspaceID),
    F("workspace_slug", &Task::WorkspaceSlug, true),
    F("issue_identifier", &Task::IssueIdentifier, true),
    F("remote_mcp_connections", &Task::RemoteMCPConnections, true),
    F("remote_mcp_daemon_token", &Task::RemoteMCPDaemonToken, true),
    F("plugin_hook_tools", &Task::PluginHookTools, true),
    F("workspace_context", &Task::WorkspaceContext, true),
    F("issue_statuses", &Task::IssueStatuses, true),
    F("issue_statuses_omitted", &Task::IssueStatusesOmitted, true),
    F("thread_name", &Task::ThreadName, true),
    F("agent", &Task::Agent, true),
    F("connected_apps", &Task::ConnectedApps, true),
    F("repos", &Task::Repos, true),
    F("project_id", &Task::ProjectID, true),
    F("project_title", &Task::ProjectTitle, true),
    F("project_description", &Task::ProjectDescription, true),
    F("project_resources", &Task::ProjectResources, true),
    F("is_leader_task", &Task::IsLeaderTask, true),
    F("leader_role_resolved", &Task::LeaderRoleResolved, true),
    F("prior_session_id", &Task::PriorSessionID, true),
    F("prior_work_dir", &Task::PriorWorkDir, true),
    F("prior_session_resume_unavailable", &Task::PriorSessionResumeUnavailable, true),
    F("trigger_comment_id", &Task::TriggerCommentID, true),
    F("coalesced_comment_ids", &Task::CoalescedCommentIDs, true),
    F("coalesced_comments", &Task::CoalescedComments, true),
    F("trigger_thread_id", &Task::TriggerThreadID, true),
    F("trigger_comment_content", &Task::TriggerCommentContent, true),
    F("trigger_author_type", &Task::TriggerAuthorType, true),
    F("trigger_author_name", &Task::TriggerAuthorName, true),
    F("new_comment_count", &Task::NewCommentCount, true),
    F("new_comments_since", &Task::NewCommentsSince, true),
    F("new_comments_delta_known", &Task::NewCommentsDeltaKnown, true),
    F("issue_state_delta_known", &Task::IssueStateDeltaKnown, true),
    F("issue_changed_fields", &Task::IssueChangedFields, true),
    F("issue_status", &Task::IssueStatus, true),
    F("issue_assignee_type", &Task::IssueAssigneeType, true),
    F("issue_assignee_id", &Task::IssueAssigneeID, true),
    F("chat_session_id", &Task::ChatSessionID, true),
    F("chat_channel_type", &Task::ChatChannelType, true),
    F("chat_channel_delivers_files", &Task::ChatChannelDeliversFiles, true),
    F("chat_type", &Task::ChatType, true),
    F("chat_in_thread", &Task::ChatInThread, true),
    F("chat_message", &Task::ChatMessage, true),
    F("chat_message_attachments", &Task::ChatMessageAttachments, true),
    F("chat_intro", &Task::ChatIntro, true),
    F("regenerate_quick_actions_for", &Task::RegenerateQuickActionsFor, true),
    F("autopilot_run_id", &Task::AutopilotRunID, true),
    F("autopilot_id", &Task::AutopilotID, true),
    F("autopilot_title", &Task::AutopilotTitle, true),
    F("autopilot_description", &Task::AutopilotDescription, true),
    F("autopilot_source", &Task::AutopilotSource, true),
    F("autopilot_trigger_payload", &Task::AutopilotTriggerPayload, true),
    F("quick_create_prompt", &Task::QuickCreatePrompt, true),
    F("quick_create_priority", &Task::QuickCreatePriority, true),
    F("quick_create_due_date", &Task::QuickCreateDueDate, true),
    F("quick_create_attachment_ids", &Task::QuickCreateAttachmentIDs, true),
    F("quick_create_source_context", &Task::QuickCreateSourceContext, true),
    F("wakeup_id", &Task::WakeupID, true),
    F("wakeup_system_rule", &Task::WakeupSystemRule, true),
    F("wakeup_joined", &Task::WakeupJoined, true),
    F("handoff_note", &Task::HandoffNote, true),
    F("squad_id", &Task::SquadID, true),
    F("squad_name", &Task::SquadName, true),
    F("parent_issue_id", &Task::ParentIssueID, true),
    F("parent_issue_identifier", &Task::ParentIssueIdentifier, true),
    F("requesting_user_name", &Task::RequestingUserName, true),
    F("requesting_user_profile_description", &Task::RequestingUserProfileDescription, true),
    F("initiator_type", &Task::InitiatorType, true),
    F("initiator_id", &Task::InitiatorID, true),
    F("initiator_name", &Task::InitiatorName, true),
    F("initiator_email", &Task::InitiatorEmail, true),
    F("auth_token", &Task::AuthToken, true));
}  // namespace

// auth_token, remote_mcp_daemon_token and initiator_email are listed like any other member, with
// no mark that sets them apart, so the text built here has to be handled as confidential.
void AppendJSON(std::string& out, const Task& v) { wire::AppendRecord(out, v, kTaskFields); }

// A default-constructed Task holds false, 0 and empty members, the same values whose keys are left
// out on writing. An absent key therefore carries no more information than an empty one, for flags
// and counts as well as for strings.
Status ReadJSON(JSONReader& r, Task& v) { return wire::ReadRecord(r, v, kTaskFields, "Task"); }

}  // namespace kelm::daemon
