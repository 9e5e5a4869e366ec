/*
 * Assembles the agent's Markdown brief by appending sections to one string in a fixed order, and
 * builds two smaller blocks for single turns. classifyTask runs first, and its result decides
 * which sections are written and which workflow follows the workflow header. The two blocks stand
 * apart from the brief: they pass their values through the formatters and return an empty text
 * when nothing usable is left.
 */
#include "daemon/execenv/brief/runtime_brief.h"

#include "base/utf8.h"
#include "daemon/execenv/brief/runtime_brief_format.h"
#include "daemon/execenv/brief/runtime_brief_sections.h"
#include "daemon/execenv/skills/skill_visibility.h"
#include "daemon/runtimeapps/runtimeapps.h"

namespace kelm::daemon::execenv {

// The fields can overlap: a task with both a ChatSessionID and an IssueID is Chat and gets none of
// the issue sections. Issue is the fallback, so its IssueID may be empty.
BriefTaskKind classifyTask(const TaskContextForEnv& task) {
  if (!task.ChatSessionID.empty()) return BriefTaskKind::Chat;
  if (!task.QuickCreatePrompt.empty()) return BriefTaskKind::QuickCreate;
  if (!task.AutopilotRunID.empty()) return BriefTaskKind::AutopilotRun;
  return BriefTaskKind::Issue;
}

std::string buildMetaSkillContentSlim(const TaskContextForEnv& task, platform::TargetOS os) {
  const BriefTaskKind kind = classifyTask(task);
  const bool issue = kind == BriefTaskKind::Issue;
  // Filtered once, so that the sub-issue section and the skills section work from the same list.
  const std::vector<SkillContextForEnv> visibleSkills = modelVisibleSkills(task.AgentSkills);

  std::string b;
  // Only saves reallocations while the sections are appended; a longer brief still grows.
  b.reserve(24 * 1024);
  writeHeader(b);
  writeBackgroundTaskSafetySlim(b);
  writeAgentIdentity(b, task);
  writeRequestingUser(b, task);
  writeWorkspaceContext(b, task);
  if (kind == BriefTaskKind::QuickCreate) {
    writeAvailableCommandsQuickCreate(b);
  } else {
    writeAvailableCommands(b, task);
  }
  writeIssueBodyFormatting(b);
  // This is the one section that receives os.
  if (issue) writeCommentFormatting(b, os);
  if (kind != BriefTaskKind::QuickCreate) writeRepositories(b, task);
  writeProjectContext(b, task);
  if (issue) writeInstructionPrecedence(b);
  writeWorkflowHeader(b);
  // There is no default case: a new kind without its own case would leave the workflow header with
  // nothing below it.
  switch (kind) {
    case BriefTaskKind::Chat:
      writeWorkflowChat(b);
      break;
    case BriefTaskKind::QuickCreate:
      writeWorkflowQuickCreate(b);
      break;
    case BriefTaskKind::AutopilotRun:
      writeWorkflowAutopilot(b);
      break;
    case BriefTaskKind::Issue:
      writeWorkflowIssue(b, task);
      break;
  }
  // The kind alone is not enough here, because a task with no fields set is also classified as
  // Issue.
  if (issue && !task.IssueID.empty()) writeSubIssueCreation(b, visibleSkills);
  writeSkills(b, visibleSkills);
  if (issue) {
    writeMentions(b);
    writeAttachments(b);
  }
  writeAlwaysUseCLI(b);
  writeOutput(b, kind, task);
  // Fields that go in unsanitised may still carry invalid bytes; the
  // instruction file must stay readable text.
  if (!ValidUTF8(b)) b = SanitizeUTF8(b);
  return b;
}

std::string BuildOnBehalfOfBlock(std::string_view initiatorName, std::string_view initiatorEmail) {
  const std::string name = sanitizeNameForBriefMarkdown(initiatorName);
  if (name.empty()) return "";
  std::string b = "## On Behalf Of\n\n";
  const std::string email = sanitizeEmailForBrief(initiatorEmail);
  if (!email.empty()) {
    b += "You are acting on behalf of **" + name + "** (" + email + "). ";
  } else {
    b += "You are acting on behalf of **" + name + "**. ";
  }
  b +=
      "Apply any person-specific privacy or access rules in your instructions to this person. Your Tevalon "
      "credentials and access remain scoped to the runtime owner; do not assume this person can access everything "
      "you can.\n\n";
  return b;
}

std::string BuildConnectedAppsBlock(const std::vector<ConnectedApp>& apps) {
  // Collected apart from the heading, so that a list in which no app qualifies gives no heading
  // either.
  std::string lines;
  for (const ConnectedApp& app : apps) {
    const std::string server = sanitizeBriefCodeToken(app.ServerName);
    const std::string slug = sanitizeBriefCodeToken(app.ToolkitSlug);
    // Both tokens are printed between backquotes, and the agent needs both to reach the app, so an
    // app lacking either is left out whole.
    if (server.empty() || slug.empty()) continue;
    std::string display = sanitizeNameForBriefMarkdown(app.ToolkitName);
    if (display.empty()) display = sanitizeNameForBriefMarkdown(runtimeapps::DisplayNameForToolkitSlug(slug));
    // The slug was found non-empty above, so each line written has a name.
    if (display.empty()) display = slug;
    lines += "- " + display + " (`" + slug + "`) via MCP server `" + server + "`\n";
  }
  if (lines.empty()) return "";
  return "## Connected Apps\n\n" + lines +
         "\nUse the listed MCP server when the task asks to read or act in one of these apps.\n\n";
}

}  // namespace kelm::daemon::execenv
