// Member lists of the records in api_records.h; generated from its field comments
// and kept in step with them by hand.

#include "daemon/api/api_records.h"

#include "daemon/api/wire_codec.h"

namespace kelm::agent {

namespace {
// This record belongs to kelm::agent, so F is written with its daemon::wire path; the
// using-declaration further down serves only kelm::daemon. The three entries all pass true as the
// third argument of F, called the flag in the comments below.
constexpr auto kExecFormatRepairFields =
    std::make_tuple(daemon::wire::F("package", &ExecFormatRepair::Package, true),
                    daemon::wire::F("command", &ExecFormatRepair::Command, true),
                    daemon::wire::F("shell", &ExecFormatRepair::Shell, true));
}  // namespace

// Writing and reading hand the same tuple to the codec, so a key added to the list reaches both
// directions at once and there is no second list to keep in step.
void AppendJSON(std::string& out, const ExecFormatRepair& v) {
  daemon::wire::AppendRecord(out, v, kExecFormatRepairFields);
}
// The record name is passed as plain text and only when reading. The compiler does not tie it to
// the type, so renaming the record means changing this string by hand. The codec's Status goes
// back to the caller unchanged.
Status ReadJSON(JSONReader& r, ExecFormatRepair& v) {
  return daemon::wire::ReadRecord(r, v, kExecFormatRepairFields, "ExecFormatRepair");
}

}  // namespace kelm::agent

namespace kelm::daemon {

using wire::F;

namespace {
// Each entry ties a JSON key to a pointer to member. A misspelled member fails to compile, but a
// misspelled key compiles and simply no longer matches what the server uses, so check keys against
// the server and not against the build. Being constexpr, the tuple is a compile-time constant and
// does not depend on the order in which static objects are initialised.
constexpr auto kclaimTasksRequestFields = std::make_tuple(
    F("daemon_id", &claimTasksRequest::DaemonID),
    F("runtime_ids", &claimTasksRequest::RuntimeIDs),
    F("max_tasks", &claimTasksRequest::MaxTasks));
}  // namespace

// The anonymous namespace is closed before this function on purpose: the field list stays private
// to this source file, while AppendJSON and ReadJSON keep external linkage and can be called from
// elsewhere. The same split is repeated for each record below.
void AppendJSON(std::string& out, const claimTasksRequest& v) { wire::AppendRecord(out, v, kclaimTasksRequestFields); }

// ReadJSON is one name overloaded on the record type, so the type of v alone picks the field list.
// The codec works directly on the caller's v; this layer keeps no copy to put back when reading
// fails, so use v only after an ok Status.
Status ReadJSON(JSONReader& r, claimTasksRequest& v) { return wire::ReadRecord(r, v, kclaimTasksRequestFields, "claimTasksRequest"); }

namespace {
// The two polling entries are flagged and tasks is not. One entry serves both directions, so
// changing a flag here touches writing and reading together.
constexpr auto kclaimTasksResultFields = std::make_tuple(
    F("tasks", &claimTasksResult::Tasks),
    F("claim_poll_hint_supported", &claimTasksResult::ClaimPollHintSupported, true),
    F("next_deferred_task_after_ms", &claimTasksResult::NextDeferredTaskAfterMs, true));
}  // namespace

void AppendJSON(std::string& out, const claimTasksResult& v) { wire::AppendRecord(out, v, kclaimTasksResultFields); }

Status ReadJSON(JSONReader& r, claimTasksResult& v) { return wire::ReadRecord(r, v, kclaimTasksResultFields, "claimTasksResult"); }

namespace {
// The key is the singular "task", where claimTasksResult uses "tasks". The two answers are not
// interchangeable: a body of one form holds no key that the other list names for its work. A
// single entry still makes a tuple, so the codec is called just as for longer lists.
constexpr auto klegacyClaimResponseFields = std::make_tuple(
    F("task", &legacyClaimResponse::Task_));
}  // namespace

void AppendJSON(std::string& out, const legacyClaimResponse& v) { wire::AppendRecord(out, v, klegacyClaimResponseFields); }

Status ReadJSON(JSONReader& r, legacyClaimResponse& v) { return wire::ReadRecord(r, v, klegacyClaimResponseFields, "legacyClaimResponse"); }

namespace {
// The claim-bound form of the start body: it sends runtime_id and dispatched_at beside the
// capabilities, while startTaskRequest below has the capabilities alone.
constexpr auto kstartTaskClaimRequestFields = std::make_tuple(
    F("runtime_id", &startTaskClaimRequest::RuntimeID),
    F("capabilities", &startTaskClaimRequest::Capabilities),
    F("dispatched_at", &startTaskClaimRequest::DispatchedAt));
}  // namespace

void AppendJSON(std::string& out, const startTaskClaimRequest& v) { wire::AppendRecord(out, v, kstartTaskClaimRequestFields); }

Status ReadJSON(JSONReader& r, startTaskClaimRequest& v) { return wire::ReadRecord(r, v, kstartTaskClaimRequestFields, "startTaskClaimRequest"); }

namespace {
// The "capabilities" key stands in both start bodies but in two separate lists, so a change to it
// has to be made in each.
constexpr auto kstartTaskRequestFields = std::make_tuple(
    F("capabilities", &startTaskRequest::Capabilities));
}  // namespace

void AppendJSON(std::string& out, const startTaskRequest& v) { wire::AppendRecord(out, v, kstartTaskRequestFields); }

Status ReadJSON(JSONReader& r, startTaskRequest& v) { return wire::ReadRecord(r, v, kstartTaskRequestFields, "startTaskRequest"); }

namespace {
// The answer's key is "supplement_capability", in the singular and with a prefix; it is not an
// echo of the "capabilities" key that the start requests send.
constexpr auto kstartTaskResponseFields = std::make_tuple(
    F("supplement_capability", &startTaskResponse::SupplementCapability));
}  // namespace

void AppendJSON(std::string& out, const startTaskResponse& v) { wire::AppendRecord(out, v, kstartTaskResponseFields); }

Status ReadJSON(JSONReader& r, startTaskResponse& v) { return wire::ReadRecord(r, v, kstartTaskResponseFields, "startTaskResponse"); }

namespace {
// Neither entry is flagged, so supports_batch_import is handed to the codec on the same terms as
// runtime_id.
constexpr auto kheartbeatRequestFields = std::make_tuple(
    F("runtime_id", &heartbeatRequest::RuntimeID),
    F("supports_batch_import", &heartbeatRequest::SupportsBatchImport));
}  // namespace

void AppendJSON(std::string& out, const heartbeatRequest& v) { wire::AppendRecord(out, v, kheartbeatRequestFields); }

Status ReadJSON(JSONReader& r, heartbeatRequest& v) { return wire::ReadRecord(r, v, kheartbeatRequestFields, "heartbeatRequest"); }

namespace {
// The name PendingUpdate is the record type here; the heartbeat answer below holds a member called
// PendingUpdate_, with an underscore to keep the two names apart.
constexpr auto kPendingUpdateFields = std::make_tuple(
    F("id", &PendingUpdate::ID),
    F("target_version", &PendingUpdate::TargetVersion));
}  // namespace

void AppendJSON(std::string& out, const PendingUpdate& v) { wire::AppendRecord(out, v, kPendingUpdateFields); }

Status ReadJSON(JSONReader& r, PendingUpdate& v) { return wire::ReadRecord(r, v, kPendingUpdateFields, "PendingUpdate"); }

namespace {
constexpr auto kPendingRequestFields = std::make_tuple(
    F("id", &PendingRequest::ID));
}  // namespace

void AppendJSON(std::string& out, const PendingRequest& v) { wire::AppendRecord(out, v, kPendingRequestFields); }

Status ReadJSON(JSONReader& r, PendingRequest& v) { return wire::ReadRecord(r, v, kPendingRequestFields, "PendingRequest"); }

namespace {
// Has the id of PendingRequest plus a skill_key. The lists are separate because a pointer to
// member belongs to one class, so an entry cannot be borrowed from an unrelated record.
constexpr auto kPendingLocalSkillImportFields = std::make_tuple(
    F("id", &PendingLocalSkillImport::ID),
    F("skill_key", &PendingLocalSkillImport::SkillKey));
}  // namespace

void AppendJSON(std::string& out, const PendingLocalSkillImport& v) { wire::AppendRecord(out, v, kPendingLocalSkillImportFields); }

Status ReadJSON(JSONReader& r, PendingLocalSkillImport& v) { return wire::ReadRecord(r, v, kPendingLocalSkillImportFields, "PendingLocalSkillImport"); }

namespace {
// Only runtime_id and status are unflagged; the other seven entries are flagged. The keys
// pending_local_skill_import and pending_local_skill_imports differ by one letter and fill two
// separate members. Nothing here merges them, so code that handles an answer has to look at both.
// The trailing underscores of PendingUpdate_ and PendingLocalSkillImport_ belong to the C++
// members and must not get into the keys.
constexpr auto kDaemonHeartbeatAckPayloadFields = std::make_tuple(
    F("runtime_id", &DaemonHeartbeatAckPayload::RuntimeID),
    F("status", &DaemonHeartbeatAckPayload::Status),
    F("server_capabilities", &DaemonHeartbeatAckPayload::ServerCapabilities, true),
    F("runtime_gone", &DaemonHeartbeatAckPayload::RuntimeGone, true),
    F("pending_update", &DaemonHeartbeatAckPayload::PendingUpdate_, true),
    F("pending_model_list", &DaemonHeartbeatAckPayload::PendingModelList, true),
    F("pending_local_skills", &DaemonHeartbeatAckPayload::PendingLocalSkills, true),
    F("pending_local_skill_import", &DaemonHeartbeatAckPayload::PendingLocalSkillImport_, true),
    F("pending_local_skill_imports", &DaemonHeartbeatAckPayload::PendingLocalSkillImports, true));
}  // namespace

void AppendJSON(std::string& out, const DaemonHeartbeatAckPayload& v) { wire::AppendRecord(out, v, kDaemonHeartbeatAckPayloadFields); }

// Reading does not act on the pending entries or on runtime_gone; it only fills v and reports
// whether that worked. Acting on them is left to the caller.
Status ReadJSON(JSONReader& r, DaemonHeartbeatAckPayload& v) { return wire::ReadRecord(r, v, kDaemonHeartbeatAckPayloadFields, "DaemonHeartbeatAckPayload"); }

namespace {
// The keys stand in alphabetical order, unlike those of claimTasksRequest, for example, so put a
// new key in its sorted place. No entry is flagged, which covers failed_profiles and
// legacy_daemon_ids as well.
constexpr auto kRegisterRequestFields = std::make_tuple(
    F("cli_version", &RegisterRequest::CLIVersion),
    F("daemon_id", &RegisterRequest::DaemonID),
    F("device_name", &RegisterRequest::DeviceName),
    F("failed_profiles", &RegisterRequest::FailedProfiles),
    F("launched_by", &RegisterRequest::LaunchedBy),
    F("legacy_daemon_ids", &RegisterRequest::LegacyDaemonIDs),
    F("runtimes", &RegisterRequest::Runtimes),
    F("workspace_id", &RegisterRequest::WorkspaceID));
}  // namespace

void AppendJSON(std::string& out, const RegisterRequest& v) { wire::AppendRecord(out, v, kRegisterRequestFields); }

Status ReadJSON(JSONReader& r, RegisterRequest& v) { return wire::ReadRecord(r, v, kRegisterRequestFields, "RegisterRequest"); }

namespace {
// Only profile_id is flagged; the four entries before it are not.
constexpr auto kRuntimeFields = std::make_tuple(
    F("id", &Runtime::ID),
    F("name", &Runtime::Name),
    F("provider", &Runtime::Provider),
    F("status", &Runtime::Status),
    F("profile_id", &Runtime::ProfileID, true));
}  // namespace

void AppendJSON(std::string& out, const Runtime& v) { wire::AppendRecord(out, v, kRuntimeFields); }

Status ReadJSON(JSONReader& r, Runtime& v) { return wire::ReadRecord(r, v, kRuntimeFields, "Runtime"); }

namespace {
// The repos, repos_version and settings entries appear again in WorkspaceReposResponse, with the
// same keys and with settings flagged in both. A change to how repositories or settings travel
// normally concerns both lists.
constexpr auto kRegisterResponseFields = std::make_tuple(
    F("runtimes", &RegisterResponse::Runtimes),
    F("repos", &RegisterResponse::Repos),
    F("repos_version", &RegisterResponse::ReposVersion),
    F("settings", &RegisterResponse::Settings, true));
}  // namespace

void AppendJSON(std::string& out, const RegisterResponse& v) { wire::AppendRecord(out, v, kRegisterResponseFields); }

Status ReadJSON(JSONReader& r, RegisterResponse& v) { return wire::ReadRecord(r, v, kRegisterResponseFields, "RegisterResponse"); }

namespace {
// Only code is unflagged. The detail, repair and installing entries are flagged, so code is the
// one entry here that the codec is given without the flag.
constexpr auto kRuntimeOfflineReasonFields = std::make_tuple(
    F("code", &RuntimeOfflineReason::Code),
    F("detail", &RuntimeOfflineReason::Detail, true),
    F("repair", &RuntimeOfflineReason::Repair, true),
    F("installing", &RuntimeOfflineReason::Installing, true));
}  // namespace

void AppendJSON(std::string& out, const RuntimeOfflineReason& v) { wire::AppendRecord(out, v, kRuntimeOfflineReasonFields); }

Status ReadJSON(JSONReader& r, RuntimeOfflineReason& v) { return wire::ReadRecord(r, v, kRuntimeOfflineReasonFields, "RuntimeOfflineReason"); }

namespace {
// Uses the same "runtime_ids" key as claimTasksRequest. The offline_reasons entry is flagged, the
// ids are not.
constexpr auto kderegisterRequestFields = std::make_tuple(
    F("runtime_ids", &deregisterRequest::RuntimeIDs),
    F("offline_reasons", &deregisterRequest::OfflineReasons, true));
}  // namespace

void AppendJSON(std::string& out, const deregisterRequest& v) { wire::AppendRecord(out, v, kderegisterRequestFields); }

Status ReadJSON(JSONReader& r, deregisterRequest& v) { return wire::ReadRecord(r, v, kderegisterRequestFields, "deregisterRequest"); }

namespace {
// Neither entry is flagged, so expires_at is not marked as depending on renewed; a caller that
// needs to know whether a renewal took place should read renewed itself.
constexpr auto kRenewTokenResponseFields = std::make_tuple(
    F("expires_at", &RenewTokenResponse::ExpiresAt),
    F("renewed", &RenewTokenResponse::Renewed));
}  // namespace

void AppendJSON(std::string& out, const RenewTokenResponse& v) { wire::AppendRecord(out, v, kRenewTokenResponseFields); }

Status ReadJSON(JSONReader& r, RenewTokenResponse& v) { return wire::ReadRecord(r, v, kRenewTokenResponseFields, "RenewTokenResponse"); }

namespace {
constexpr auto kWorkspaceInfoFields = std::make_tuple(
    F("id", &WorkspaceInfo::ID),
    F("name", &WorkspaceInfo::Name));
}  // namespace

void AppendJSON(std::string& out, const WorkspaceInfo& v) { wire::AppendRecord(out, v, kWorkspaceInfoFields); }

Status ReadJSON(JSONReader& r, WorkspaceInfo& v) { return wire::ReadRecord(r, v, kWorkspaceInfoFields, "WorkspaceInfo"); }

namespace {
// The counterpart of RegisterResponse for one workspace: workspace_id takes the place of runtimes,
// and the remaining three entries match that list.
constexpr auto kWorkspaceReposResponseFields = std::make_tuple(
    F("workspace_id", &WorkspaceReposResponse::WorkspaceID),
    F("repos", &WorkspaceReposResponse::Repos),
    F("repos_version", &WorkspaceReposResponse::ReposVersion),
    F("settings", &WorkspaceReposResponse::Settings, true));
}  // namespace

void AppendJSON(std::string& out, const WorkspaceReposResponse& v) { wire::AppendRecord(out, v, kWorkspaceReposResponseFields); }

Status ReadJSON(JSONReader& r, WorkspaceReposResponse& v) { return wire::ReadRecord(r, v, kWorkspaceReposResponseFields, "WorkspaceReposResponse"); }

namespace {
// None of the ten entries is flagged, not even description, fixed_args or enabled. The
// protocol_family, runtime_type and command_name entries are three independent strings of the
// contract, and exchanging two of their members would still compile, so check each pair when
// editing.
constexpr auto kRuntimeProfileFields = std::make_tuple(
    F("id", &RuntimeProfile::ID),
    F("workspace_id", &RuntimeProfile::WorkspaceID),
    F("display_name", &RuntimeProfile::DisplayName),
    F("protocol_family", &RuntimeProfile::ProtocolFamily),
    F("runtime_type", &RuntimeProfile::RuntimeType),
    F("command_name", &RuntimeProfile::CommandName),
    F("description", &RuntimeProfile::Description),
    F("fixed_args", &RuntimeProfile::FixedArgs),
    F("visibility", &RuntimeProfile::Visibility),
    F("enabled", &RuntimeProfile::Enabled));
}  // namespace

void AppendJSON(std::string& out, const RuntimeProfile& v) { wire::AppendRecord(out, v, kRuntimeProfileFields); }

Status ReadJSON(JSONReader& r, RuntimeProfile& v) { return wire::ReadRecord(r, v, kRuntimeProfileFields, "RuntimeProfile"); }

namespace {
// The workspace_id key exists at two levels, here on the envelope and again in RuntimeProfile.
// Nothing in this layer compares the two.
constexpr auto kRuntimeProfilesResponseFields = std::make_tuple(
    F("workspace_id", &RuntimeProfilesResponse::WorkspaceID),
    F("runtime_profiles", &RuntimeProfilesResponse::RuntimeProfiles));
}  // namespace

void AppendJSON(std::string& out, const RuntimeProfilesResponse& v) { wire::AppendRecord(out, v, kRuntimeProfilesResponseFields); }

Status ReadJSON(JSONReader& r, RuntimeProfilesResponse& v) { return wire::ReadRecord(r, v, kRuntimeProfilesResponseFields, "RuntimeProfilesResponse"); }

namespace {
// The request names its list "issue_ids" and the answer below names its list "issues", so the two
// batch records cannot share a key constant.
constexpr auto kissueGCBatchRequestFields = std::make_tuple(
    F("issue_ids", &issueGCBatchRequest::IssueIDs));
}  // namespace

void AppendJSON(std::string& out, const issueGCBatchRequest& v) { wire::AppendRecord(out, v, kissueGCBatchRequestFields); }

Status ReadJSON(JSONReader& r, issueGCBatchRequest& v) { return wire::ReadRecord(r, v, kissueGCBatchRequestFields, "issueGCBatchRequest"); }

namespace {
// Here status, category and updated_at are all flagged, and only id and found are not.
// IssueGCStatus below has the same three keys but flags category alone, so do not copy entries
// between the two lists without checking the flag.
constexpr auto kIssueGCCheckResultFields = std::make_tuple(
    F("id", &IssueGCCheckResult::ID),
    F("found", &IssueGCCheckResult::Found),
    F("status", &IssueGCCheckResult::Status, true),
    F("category", &IssueGCCheckResult::Category, true),
    F("updated_at", &IssueGCCheckResult::UpdatedAt, true));
}  // namespace

void AppendJSON(std::string& out, const IssueGCCheckResult& v) { wire::AppendRecord(out, v, kIssueGCCheckResultFields); }

Status ReadJSON(JSONReader& r, IssueGCCheckResult& v) { return wire::ReadRecord(r, v, kIssueGCCheckResultFields, "IssueGCCheckResult"); }

namespace {
// The envelope has the one key "issues". A server without the batch route answers 404 instead,
// which isIssueGCBatchUnsupported recognises, so such an answer is an error and not an empty list.
constexpr auto kissueGCBatchResponseFields = std::make_tuple(
    F("issues", &issueGCBatchResponse::Issues));
}  // namespace

void AppendJSON(std::string& out, const issueGCBatchResponse& v) { wire::AppendRecord(out, v, kissueGCBatchResponseFields); }

Status ReadJSON(JSONReader& r, issueGCBatchResponse& v) { return wire::ReadRecord(r, v, kissueGCBatchResponseFields, "issueGCBatchResponse"); }

namespace {
// The single-issue form has neither id nor found. Unlike in the batch result, status and
// updated_at are unflagged here.
constexpr auto kIssueGCStatusFields = std::make_tuple(
    F("status", &IssueGCStatus::Status),
    F("category", &IssueGCStatus::Category, true),
    F("updated_at", &IssueGCStatus::UpdatedAt));
}  // namespace

void AppendJSON(std::string& out, const IssueGCStatus& v) { wire::AppendRecord(out, v, kIssueGCStatusFields); }

Status ReadJSON(JSONReader& r, IssueGCStatus& v) { return wire::ReadRecord(r, v, kIssueGCStatusFields, "IssueGCStatus"); }

namespace {
// The time key is "updated_at", as for issues, while the autopilot-run and task records below use
// "completed_at".
constexpr auto kChatSessionGCStatusFields = std::make_tuple(
    F("status", &ChatSessionGCStatus::Status),
    F("updated_at", &ChatSessionGCStatus::UpdatedAt));
}  // namespace

void AppendJSON(std::string& out, const ChatSessionGCStatus& v) { wire::AppendRecord(out, v, kChatSessionGCStatusFields); }

Status ReadJSON(JSONReader& r, ChatSessionGCStatus& v) { return wire::ReadRecord(r, v, kChatSessionGCStatusFields, "ChatSessionGCStatus"); }

namespace {
// The same two keys as in TaskGCStatus below. The lists still cannot be one, because each pointer
// to member is typed by its own class.
constexpr auto kAutopilotRunGCStatusFields = std::make_tuple(
    F("status", &AutopilotRunGCStatus::Status),
    F("completed_at", &AutopilotRunGCStatus::CompletedAt));
}  // namespace

void AppendJSON(std::string& out, const AutopilotRunGCStatus& v) { wire::AppendRecord(out, v, kAutopilotRunGCStatusFields); }

Status ReadJSON(JSONReader& r, AutopilotRunGCStatus& v) { return wire::ReadRecord(r, v, kAutopilotRunGCStatusFields, "AutopilotRunGCStatus"); }

namespace {
// A change to the status or completed_at key here does not reach AutopilotRunGCStatus, which has
// its own copy of both.
constexpr auto kTaskGCStatusFields = std::make_tuple(
    F("status", &TaskGCStatus::Status),
    F("completed_at", &TaskGCStatus::CompletedAt));
}  // namespace

void AppendJSON(std::string& out, const TaskGCStatus& v) { wire::AppendRecord(out, v, kTaskGCStatusFields); }

Status ReadJSON(JSONReader& r, TaskGCStatus& v) { return wire::ReadRecord(r, v, kTaskGCStatusFields, "TaskGCStatus"); }

namespace {
// The step and total entries are unflagged like summary, so the codec is given no mark that would
// treat the numbers differently from the text.
constexpr auto kprogressRequestFields = std::make_tuple(
    F("summary", &progressRequest::Summary),
    F("step", &progressRequest::Step),
    F("total", &progressRequest::Total));
}  // namespace

void AppendJSON(std::string& out, const progressRequest& v) { wire::AppendRecord(out, v, kprogressRequestFields); }

Status ReadJSON(JSONReader& r, progressRequest& v) { return wire::ReadRecord(r, v, kprogressRequestFields, "progressRequest"); }

namespace {
// The seq, type and created_at entries are unflagged; the other six, which include the tool, input
// and output entries, are flagged. The output_truncated entry is separate from output and comes
// after created_at, so an edit to one is easily made without seeing the other. The member is
// Tool_, but the key is plain "tool".
constexpr auto kTaskMessageDataFields = std::make_tuple(
    F("call_id", &TaskMessageData::CallID, true),
    F("seq", &TaskMessageData::Seq),
    F("type", &TaskMessageData::Type),
    F("tool", &TaskMessageData::Tool_, true),
    F("content", &TaskMessageData::Content, true),
    F("input", &TaskMessageData::Input, true),
    F("output", &TaskMessageData::Output, true),
    F("created_at", &TaskMessageData::CreatedAt),
    F("output_truncated", &TaskMessageData::OutputTruncated, true));
}  // namespace

void AppendJSON(std::string& out, const TaskMessageData& v) { wire::AppendRecord(out, v, kTaskMessageDataFields); }

Status ReadJSON(JSONReader& r, TaskMessageData& v) { return wire::ReadRecord(r, v, kTaskMessageDataFields, "TaskMessageData"); }

namespace {
// Messages travel only inside this one-key envelope. Their order within the list is whatever the
// caller put into Messages; nothing is sorted here by seq.
constexpr auto ktaskMessagesRequestFields = std::make_tuple(
    F("messages", &taskMessagesRequest::Messages));
}  // namespace

void AppendJSON(std::string& out, const taskMessagesRequest& v) { wire::AppendRecord(out, v, ktaskMessagesRequestFields); }

Status ReadJSON(JSONReader& r, taskMessagesRequest& v) { return wire::ReadRecord(r, v, ktaskMessagesRequestFields, "taskMessagesRequest"); }

namespace {
// The four token counts are unflagged and only cost_usd_ticks is flagged. Exchanging two of the
// count members, such as CacheReadTokens and CacheWriteTokens, would compile and quietly report
// one figure under the other's key.
constexpr auto kTaskUsageEntryFields = std::make_tuple(
    F("provider", &TaskUsageEntry::Provider),
    F("model", &TaskUsageEntry::Model),
    F("input_tokens", &TaskUsageEntry::InputTokens),
    F("output_tokens", &TaskUsageEntry::OutputTokens),
    F("cache_read_tokens", &TaskUsageEntry::CacheReadTokens),
    F("cache_write_tokens", &TaskUsageEntry::CacheWriteTokens),
    F("cost_usd_ticks", &TaskUsageEntry::CostUSDTicks, true));
}  // namespace

void AppendJSON(std::string& out, const TaskUsageEntry& v) { wire::AppendRecord(out, v, kTaskUsageEntryFields); }

Status ReadJSON(JSONReader& r, TaskUsageEntry& v) { return wire::ReadRecord(r, v, kTaskUsageEntryFields, "TaskUsageEntry"); }

namespace {
constexpr auto ktaskUsageRequestFields = std::make_tuple(
    F("usage", &taskUsageRequest::Usage));
}  // namespace

void AppendJSON(std::string& out, const taskUsageRequest& v) { wire::AppendRecord(out, v, ktaskUsageRequestFields); }

Status ReadJSON(JSONReader& r, taskUsageRequest& v) { return wire::ReadRecord(r, v, ktaskUsageRequestFields, "taskUsageRequest"); }

namespace {
// Both entries are flagged. The session_id and work_dir keys come back, flagged again, in the
// complete and fail requests, so a rename has to cover all three lists.
constexpr auto kpinSessionRequestFields = std::make_tuple(
    F("session_id", &pinSessionRequest::SessionID, true),
    F("work_dir", &pinSessionRequest::WorkDir, true));
}  // namespace

void AppendJSON(std::string& out, const pinSessionRequest& v) { wire::AppendRecord(out, v, kpinSessionRequestFields); }

Status ReadJSON(JSONReader& r, pinSessionRequest& v) { return wire::ReadRecord(r, v, kpinSessionRequestFields, "pinSessionRequest"); }

namespace {
// The key is "reason", not the "failure_reason" of the cancel and fail requests.
constexpr auto kwaitLocalDirectoryRequestFields = std::make_tuple(
    F("reason", &waitLocalDirectoryRequest::Reason));
}  // namespace

void AppendJSON(std::string& out, const waitLocalDirectoryRequest& v) { wire::AppendRecord(out, v, kwaitLocalDirectoryRequestFields); }

Status ReadJSON(JSONReader& r, waitLocalDirectoryRequest& v) { return wire::ReadRecord(r, v, kwaitLocalDirectoryRequestFields, "waitLocalDirectoryRequest"); }

namespace {
// All four entries are flagged, so none is marked as the one that must be there. The error text
// goes under "error_message" here but under "error" in failTaskRequest; copying an entry from one
// list to the other would send it under the wrong key.
constexpr auto kcancelAckRequestFields = std::make_tuple(
    F("branch_name", &cancelAckRequest::BranchName, true),
    F("durable_work_dir", &cancelAckRequest::DurableWorkDir, true),
    F("error_message", &cancelAckRequest::ErrorMessage, true),
    F("failure_reason", &cancelAckRequest::FailureReason, true));
}  // namespace

void AppendJSON(std::string& out, const cancelAckRequest& v) { wire::AppendRecord(out, v, kcancelAckRequestFields); }

Status ReadJSON(JSONReader& r, cancelAckRequest& v) { return wire::ReadRecord(r, v, kcancelAckRequestFields, "cancelAckRequest"); }

namespace {
// Only output is unflagged. The six other entries also appear in failTaskRequest with the same
// keys and flags, so a new session or directory entry usually belongs in both lists. Both work_dir
// and durable_work_dir are sent as separate keys, and nothing here derives one from the other.
constexpr auto kcompleteTaskRequestFields = std::make_tuple(
    F("output", &completeTaskRequest::Output),
    F("branch_name", &completeTaskRequest::BranchName, true),
    F("session_id", &completeTaskRequest::SessionID, true),
    F("work_dir", &completeTaskRequest::WorkDir, true),
    F("durable_work_dir", &completeTaskRequest::DurableWorkDir, true),
    F("session_rollout_missing", &completeTaskRequest::SessionRolloutMissing, true),
    F("retired_session_id", &completeTaskRequest::RetiredSessionID, true));
}  // namespace

void AppendJSON(std::string& out, const completeTaskRequest& v) { wire::AppendRecord(out, v, kcompleteTaskRequestFields); }

Status ReadJSON(JSONReader& r, completeTaskRequest& v) { return wire::ReadRecord(r, v, kcompleteTaskRequestFields, "completeTaskRequest"); }

namespace {
// Holds the six entries it shares with completeTaskRequest, plus error, which is unflagged, and
// failure_reason, which is flagged. The member is Error_ and the key "error". The order differs
// from the complete list, with branch_name after the directories, so compare the two by key and
// not by position.
constexpr auto kfailTaskRequestFields = std::make_tuple(
    F("error", &failTaskRequest::Error_),
    F("session_id", &failTaskRequest::SessionID, true),
    F("work_dir", &failTaskRequest::WorkDir, true),
    F("durable_work_dir", &failTaskRequest::DurableWorkDir, true),
    F("branch_name", &failTaskRequest::BranchName, true),
    F("failure_reason", &failTaskRequest::FailureReason, true),
    F("session_rollout_missing", &failTaskRequest::SessionRolloutMissing, true),
    F("retired_session_id", &failTaskRequest::RetiredSessionID, true));
}  // namespace

void AppendJSON(std::string& out, const failTaskRequest& v) { wire::AppendRecord(out, v, kfailTaskRequestFields); }

Status ReadJSON(JSONReader& r, failTaskRequest& v) { return wire::ReadRecord(r, v, kfailTaskRequestFields, "failTaskRequest"); }

namespace {
// The key "status" is common to many records here, so a body of another record with a status could
// be read through this list as well. The caller has to pick the record that matches its request.
constexpr auto ktaskStatusResponseFields = std::make_tuple(
    F("status", &taskStatusResponse::Status));
}  // namespace

void AppendJSON(std::string& out, const taskStatusResponse& v) { wire::AppendRecord(out, v, ktaskStatusResponseFields); }

Status ReadJSON(JSONReader& r, taskStatusResponse& v) { return wire::ReadRecord(r, v, ktaskStatusResponseFields, "taskStatusResponse"); }

namespace {
// No entry is flagged, so author_name is given to the codec on the same terms as comment_id and
// content.
constexpr auto kTaskSupplementFields = std::make_tuple(
    F("comment_id", &TaskSupplement::CommentID),
    F("author_name", &TaskSupplement::AuthorName),
    F("content", &TaskSupplement::Content));
}  // namespace

void AppendJSON(std::string& out, const TaskSupplement& v) { wire::AppendRecord(out, v, kTaskSupplementFields); }

Status ReadJSON(JSONReader& r, TaskSupplement& v) { return wire::ReadRecord(r, v, kTaskSupplementFields, "TaskSupplement"); }

namespace {
// The error entry is unflagged here, whereas pluginHookResponse flags the same key. An
// acknowledgement therefore treats delivered and error alike.
constexpr auto ksupplementAckRequestFields = std::make_tuple(
    F("delivered", &supplementAckRequest::Delivered),
    F("error", &supplementAckRequest::Error_));
}  // namespace

void AppendJSON(std::string& out, const supplementAckRequest& v) { wire::AppendRecord(out, v, ksupplementAckRequestFields); }

Status ReadJSON(JSONReader& r, supplementAckRequest& v) { return wire::ReadRecord(r, v, ksupplementAckRequestFields, "supplementAckRequest"); }

namespace {
// The request lists its items under "skills", but the answer below returns them under "bundles".
constexpr auto kskillBundleRequestFields = std::make_tuple(
    F("skills", &skillBundleRequest::Skills));
}  // namespace

void AppendJSON(std::string& out, const skillBundleRequest& v) { wire::AppendRecord(out, v, kskillBundleRequestFields); }

Status ReadJSON(JSONReader& r, skillBundleRequest& v) { return wire::ReadRecord(r, v, kskillBundleRequestFields, "skillBundleRequest"); }

namespace {
constexpr auto kskillBundleResponseFields = std::make_tuple(
    F("bundles", &skillBundleResponse::Bundles));
}  // namespace

void AppendJSON(std::string& out, const skillBundleResponse& v) { wire::AppendRecord(out, v, kskillBundleResponseFields); }

Status ReadJSON(JSONReader& r, skillBundleResponse& v) { return wire::ReadRecord(r, v, kskillBundleResponseFields, "skillBundleResponse"); }

namespace {
// Two text entries with similar names: exchanging CredentialHeader and Credential would compile
// and put each value under the other's key.
constexpr auto kremoteMCPCredentialResponseFields = std::make_tuple(
    F("credential_header", &remoteMCPCredentialResponse::CredentialHeader),
    F("credential", &remoteMCPCredentialResponse::Credential));
}  // namespace

void AppendJSON(std::string& out, const remoteMCPCredentialResponse& v) { wire::AppendRecord(out, v, kremoteMCPCredentialResponseFields); }

Status ReadJSON(JSONReader& r, remoteMCPCredentialResponse& v) { return wire::ReadRecord(r, v, kremoteMCPCredentialResponseFields, "remoteMCPCredentialResponse"); }

namespace {
// Only input is flagged; installation_id and hook_key are not.
constexpr auto kpluginHookRequestFields = std::make_tuple(
    F("installation_id", &pluginHookRequest::InstallationID),
    F("hook_key", &pluginHookRequest::HookKey),
    F("input", &pluginHookRequest::Input, true));
}  // namespace

void AppendJSON(std::string& out, const pluginHookRequest& v) { wire::AppendRecord(out, v, kpluginHookRequestFields); }

Status ReadJSON(JSONReader& r, pluginHookRequest& v) { return wire::ReadRecord(r, v, kpluginHookRequestFields, "pluginHookRequest"); }

namespace {
// Only status is unflagged. The output and error entries are flagged alike and nothing here makes
// them exclude each other, so callers should decide by status and not by which of the two is
// filled.
constexpr auto kpluginHookResponseFields = std::make_tuple(
    F("status", &pluginHookResponse::Status),
    F("output", &pluginHookResponse::Output, true),
    F("error", &pluginHookResponse::Error_, true));
}  // namespace

void AppendJSON(std::string& out, const pluginHookResponse& v) { wire::AppendRecord(out, v, kpluginHookResponseFields); }

// An ok Status means only that the record was read. A hook's own failure arrives as data in status
// and error, so callers have to check both levels.
Status ReadJSON(JSONReader& r, pluginHookResponse& v) { return wire::ReadRecord(r, v, kpluginHookResponseFields, "pluginHookResponse"); }

}  // namespace kelm::daemon
