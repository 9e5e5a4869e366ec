#pragma once
// The section writers of the runtime brief, for runtime_brief.cpp and the
// tests. Each appends its whole section to brief, ending with two line
// feeds. Writers that take the task skip their section when the task gives
// it nothing to show (no repositories, no visible skills …); the assembler
// decides the order and the conditions on the task kind and the issue ID.
//
// Pure functions, safe for concurrent use on distinct strings.

#include <string>

#include "daemon/execenv/brief/runtime_brief.h"
#include "daemon/execenv/prepare/task_context.h"
#include "platform/target_os.h"

namespace kelm::daemon::execenv {

// Identity, workspace and commands.
void writeHeader(std::string& brief);
void writeBackgroundTaskSafetySlim(std::string& brief);
void writeAgentIdentity(std::string& brief, const TaskContextForEnv& task);
void writeRequestingUser(std::string& brief, const TaskContextForEnv& task);
void writeWorkspaceContext(std::string& brief, const TaskContextForEnv& task);
void writeAvailableCommands(std::string& brief, const TaskContextForEnv& task);
void writeAvailableCommandsQuickCreate(std::string& brief);
// The "kelm issue status" bullet with the workspace's statuses by category.
void writeIssueStatusCommand(std::string& brief, const TaskContextForEnv& task);
void writeIssueBodyFormatting(std::string& brief);
void writeCommentFormatting(std::string& brief, platform::TargetOS os);

// Repositories, project, workflows, skills and output.
void writeRepositories(std::string& brief, const TaskContextForEnv& task);
void writeProjectContext(std::string& brief, const TaskContextForEnv& task);
void writeInstructionPrecedence(std::string& brief);
void writeWorkflowHeader(std::string& brief);
void writeWorkflowChat(std::string& brief);
void writeWorkflowQuickCreate(std::string& brief);
void writeWorkflowAutopilot(std::string& brief);
void writeWorkflowIssue(std::string& brief, const TaskContextForEnv& task);
void writeSubIssueCreation(std::string& brief, const std::vector<SkillContextForEnv>& visibleSkills);
void writeSkills(std::string& brief, const std::vector<SkillContextForEnv>& visibleSkills);
void writeMentions(std::string& brief);
void writeAttachments(std::string& brief);
void writeAlwaysUseCLI(std::string& brief);
void writeOutput(std::string& brief, BriefTaskKind kind, const TaskContextForEnv& task);

// The reading pointer for sub-issue contracts among the model-visible
// skills, or "" when neither platform skill is there.
std::string issueContractsSkill(const std::vector<SkillContextForEnv>& visibleSkills);

}  // namespace kelm::daemon::execenv
