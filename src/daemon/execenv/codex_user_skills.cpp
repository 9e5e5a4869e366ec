/*
 * Answers a request to seed skills with a debug record and success, without looking at the
 * workspace skills.
 */
#include "daemon/execenv/codex_user_skills.h"

namespace kelm::daemon::execenv {

Status seedUserCodexSkills(const std::string& codexHome, const std::vector<SkillContextForEnv>& /*workspaceSkills*/,
                           const Logger& logger) {
  logger.Debug("execenv: user codex skills not seeded", {{"codex_home", codexHome}});
  return {};
}

}  // namespace kelm::daemon::execenv
