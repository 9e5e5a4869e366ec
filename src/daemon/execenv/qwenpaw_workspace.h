#pragma once
// The QwenPaw agent program's task workspace ("qwenpaw-workspace" in the
// environment root) with the task's workspace skills.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/skill_records.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kQwenpawWorkspaceDir = "qwenpaw-workspace";

// Would create dir (0700) and replace its "skills" directory and its
// "skill.json" manifest with skills.
// Placeholder in this build: always fails with "qwenpaw workspace is not
// available in this build", creating nothing; a "qwenpaw" task cannot be
// prepared yet.
Status prepareQwenpawWorkspace(const std::string& dir, const std::vector<SkillContextForEnv>& skills,
                               const Logger& logger);

}  // namespace kelm::daemon::execenv
