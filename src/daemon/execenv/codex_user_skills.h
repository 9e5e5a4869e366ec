#pragma once
// The user's own Codex skills inside a task's Codex home.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/skill_records.h"

namespace kelm::daemon::execenv {

// Links the user's skills from the shared Codex home into codexHome's
// "skills" directory, except those a workspace skill of the task replaces.
// Called by hydrateCodexSkills after it cleared that directory and before it
// writes the workspace skills; its failure is only logged there.
//
// Placeholder in this build: seeding the user's skills is not built yet, so
// it seeds nothing, logs "execenv: user codex skills not seeded" at debug
// level and succeeds. The task's Codex home then holds only the workspace
// skills.
Status seedUserCodexSkills(const std::string& codexHome, const std::vector<SkillContextForEnv>& workspaceSkills,
                           const Logger& logger);

}  // namespace kelm::daemon::execenv
