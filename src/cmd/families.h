#pragma once
// The command families. Each lives in its own source file (cmd_<family>.cpp)
// and attaches its subcommands (and, for a leaf such as `version`, its action)
// to its top-level command, which the root creates. NewRootCommand calls them
// in source-file order.

#include "cli/command.h"

namespace kelm::cmd {

// Declarations go here as families arrive.
void AttachAgent(cli::Command& root);    // cmd_agent.cpp
void AttachAttachment(cli::Command& root); // cmd_attachment.cpp
void AttachAuth(cli::Command& root);     // cmd_auth.cpp
void AttachAutopilot(cli::Command& root);  // cmd_autopilot.cpp (with cmd_autopilot_trigger.cpp)
void AttachChat(cli::Command& root);       // cmd_chat.cpp
void AttachConfig(cli::Command& root);   // cmd_config.cpp
void AttachDaemon(cli::Command& root);   // cmd_daemon.cpp
void AttachIssue(cli::Command& root);    // cmd_issue.cpp
void AttachLabel(cli::Command& root);    // cmd_label.cpp
void AttachLogin(cli::Command& root);    // cmd_login.cpp
void AttachProject(cli::Command& root);  // cmd_project.cpp
void AttachProperty(cli::Command& root); // cmd_property.cpp
void AttachRepo(cli::Command& root);     // cmd_repo.cpp (with cmd_repo_checkout.cpp)
void AttachRuntime(cli::Command& root);  // cmd_runtime.cpp (with cmd_runtime_profile.cpp)
void AttachSetup(cli::Command& root);    // cmd_setup.cpp
void AttachSkill(cli::Command& root);    // cmd_skill.cpp
void AttachSquad(cli::Command& root);    // cmd_squad.cpp
void AttachUpdate(cli::Command& root);   // cmd_update.cpp
void AttachUser(cli::Command& root);     // cmd_user.cpp
void AttachVersion(cli::Command& root);  // cmd_version.cpp
void AttachWorkspace(cli::Command& root);  // cmd_workspace.cpp (with cmd_workspace_mcp.cpp)

}  // namespace kelm::cmd
