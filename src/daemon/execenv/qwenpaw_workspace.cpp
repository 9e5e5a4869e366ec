/*
 * Turns every request for the workspace into an error, using neither the skills nor the logger
 * passed in.
 */
#include "daemon/execenv/qwenpaw_workspace.h"

namespace kelm::daemon::execenv {

Status prepareQwenpawWorkspace(const std::string& /*dir*/, const std::vector<SkillContextForEnv>& /*skills*/,
                               const Logger& /*logger*/) {
  return Fail(Errorf("qwenpaw workspace is not available in this build"));
}

}  // namespace kelm::daemon::execenv
