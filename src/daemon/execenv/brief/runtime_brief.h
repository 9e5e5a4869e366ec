#pragma once
// The runtime brief: the Markdown text that the environment writes into the
// agent's instruction file before every run, telling the agent who it is,
// what the task is, which `kelm` commands to use and how results reach the
// reader. Also the two per-turn blocks ("## On Behalf Of", "## Connected
// Apps") that the prompt builder adds to each turn's context with the same
// formatters.
//
// Every value comes from the server. Names of people and apps, e-mail
// addresses and status keys go through the formatters of
// runtime_brief_format.h; the workspace's own configuration (agent name and
// instructions, repository URLs and descriptions, project title and
// description, skill slugs) goes in as given.
//
// Pure functions: no side effects, no failure, safe for concurrent use. The
// texts returned are always valid UTF-8 (an invalid byte of an unsanitised
// field is written as U+FFFD).

#include <string>
#include <string_view>
#include <vector>

#include "daemon/execenv/prepare/task_context.h"
#include "platform/target_os.h"

namespace kelm::daemon::execenv {

// What a task is, for the brief; it selects the sections and the workflow.
enum class BriefTaskKind {
  Chat,           // the task has a chat session
  QuickCreate,    // the task creates one issue from a quick-create prompt
  AutopilotRun,   // a run-only autopilot run, without an issue
  Issue,          // work on an issue (everything else)
};

// Decided in the order chat, quick-create, autopilot run-only, issue: the
// first whose field is not empty wins.
BriefTaskKind classifyTask(const TaskContextForEnv& task);

// The whole brief for task. os selects the shell forms of the texts that
// teach commands (PowerShell and Git Bash on Windows, a POSIX shell
// elsewhere); the program passes platform::HostTargetOS().
std::string buildMetaSkillContentSlim(const TaskContextForEnv& task,
                                      platform::TargetOS os = platform::HostTargetOS());

// "## On Behalf Of" for the task's initiator, or "" when the name is empty
// after sanitizeNameForBriefMarkdown (an e-mail alone names nobody). The
// e-mail is shown only when sanitizeEmailForBrief keeps it.
std::string BuildOnBehalfOfBlock(std::string_view initiatorName, std::string_view initiatorEmail);

// "## Connected Apps" with one line per app whose server name and toolkit
// slug are code tokens (sanitizeBriefCodeToken), named by its sanitised
// toolkit name, else its slug's display name, else the slug; "" when no app
// qualifies.
std::string BuildConnectedAppsBlock(const std::vector<ConnectedApp>& apps);

}  // namespace kelm::daemon::execenv
