#pragma once
// What the daemon tells a task's execution environment about the task: the
// claimed task's identity, its agent and skills, repositories, project,
// chat, autopilot and initiator. The task runner fills it; preparation,
// reuse, the context files and the runtime brief read it; the preparation
// helper carries it to its child process as JSON.
//
// JSON forms: every record is keyed by its field names in declared order
// (Go's default encoding), except ProjectResourceForEnv and ConnectedApp,
// which use the server's snake_case keys. An empty list is written as null
// (a task without skills or repositories travels as null, as the daemon's
// other processes expect); decoding accepts null, a missing member and
// member names in any letter case, and refuses a member of the wrong type.
//
// Plain values; the functions are pure and safe for concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "daemon/execenv/skills/skill_records.h"
#include "daemon/runtimeapps/runtimeapps.h"

namespace kelm::daemon::execenv {

using runtimeapps::ConnectedApp;

// A comment thread the agent's reply should go to.
struct CommentReplyTargetForEnv {
  std::string ThreadID;
  std::string ParentID;
  friend bool operator==(const CommentReplyTargetForEnv&, const CommentReplyTargetForEnv&) = default;
};

// A repository of the task's workspace.
struct RepoContextForEnv {
  std::string URL;
  std::string Description;
  std::string Ref;
  friend bool operator==(const RepoContextForEnv&, const RepoContextForEnv&) = default;
};

// One issue status of the workspace.
struct IssueStatusForEnv {
  std::string Key;
  std::string Name;
  std::string Category;
  std::string Description;
  friend bool operator==(const IssueStatusForEnv&, const IssueStatusForEnv&) = default;
};

// A resource of the task's project. JSON: "id", "resource_type",
// "resource_ref" (the server's reference, unchanged; {} when empty), "label"
// (left out when empty).
struct ProjectResourceForEnv {
  std::string ID;
  std::string ResourceType;
  // The server's reference as it came (member order kept); none: empty.
  std::optional<nlohmann::ordered_json> ResourceRef;
  std::string Label;
  friend bool operator==(const ProjectResourceForEnv&, const ProjectResourceForEnv&) = default;
};

struct TaskContextForEnv {
  std::string IssueID;  // empty when the task has no issue
  std::string TriggerCommentID;
  std::string TriggerThreadID;
  std::vector<CommentReplyTargetForEnv> CommentReplyTargets;
  std::int64_t NewCommentCount = 0;
  std::string NewCommentsSince;
  bool PriorSessionResumed = false;
  bool PriorSessionResumeUnavailable = false;
  std::string AgentID;
  std::string AgentName;
  std::string AgentInstructions;
  std::vector<SkillContextForEnv> AgentSkills;
  std::vector<RuntimeSkillRefForEnv> DisabledRuntimeSkills;
  std::vector<RepoContextForEnv> Repos;
  std::string ProjectID;
  std::string ProjectTitle;
  std::string ProjectDescription;
  std::vector<ProjectResourceForEnv> ProjectResources;
  std::string ChatSessionID;
  std::string ChatChannelType;  // empty for the service's own chat window
  bool ChatChannelDeliversFiles = false;
  std::string AutopilotRunID;  // set for a run-only autopilot run
  std::string AutopilotID;
  std::string AutopilotTitle;
  std::string AutopilotDescription;
  std::string AutopilotSource;
  std::string AutopilotTriggerPayload;
  std::string QuickCreatePrompt;  // set for a quick-create task
  bool IsSquadLeader = false;
  std::string WorkspaceContext;
  std::vector<IssueStatusForEnv> IssueStatuses;
  std::int64_t IssueStatusesOmitted = 0;  // statuses the server did not send
  std::vector<ConnectedApp> ConnectedApps;
  std::string RequestingUserName;
  std::string RequestingUserProfileDescription;
  std::string InitiatorType;
  std::string InitiatorID;
  std::string InitiatorName;
  std::string InitiatorEmail;
  friend bool operator==(const TaskContextForEnv&, const TaskContextForEnv&) = default;
};

// ProjectResourceForEnv's own encoding (compact), with {} for an empty
// reference. The error is the writer's for a value without JSON form.
Result<std::string> MarshalJSON(const ProjectResourceForEnv& resource);
nlohmann::ordered_json projectResourceJSON(const ProjectResourceForEnv& resource);

nlohmann::ordered_json skillContextJSON(const SkillContextForEnv& skill);
nlohmann::ordered_json runtimeSkillRefJSON(const RuntimeSkillRefForEnv& ref);
nlohmann::ordered_json taskContextJSON(const TaskContextForEnv& task);

// Decodes a TaskContextForEnv object (null: the empty task). Errors name
// the member as Go's decoder does: "json: cannot unmarshal number into Go
// struct field TaskContextForEnv.AgentID of type string".
Result<TaskContextForEnv> decodeTaskContextForEnv(const nlohmann::ordered_json& value);

}  // namespace kelm::daemon::execenv
