/*
 * Answers every call with one fixed error and leaves the manifest alone, so it gains no entry for
 * an unwritten file.
 */
#include "daemon/execenv/reasonix_config.h"

namespace kelm::daemon::execenv {

Status writeReasonixProjectConfig(const std::string& /*workDir*/,
                                  const std::optional<std::map<std::string, std::string>>& /*env*/,
                                  sidecarManifest* /*manifest*/, const Logger& /*logger*/) {
  return Fail(Errorf("reasonix project config is not available in this build"));
}

}  // namespace kelm::daemon::execenv
