#pragma once
// The Reasonix agent program's project configuration ("reasonix.toml" in
// the work directory), which denies the agent's "ask" tool for a task.

#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/sidecar_manifest.h"

namespace kelm::daemon::execenv {

// Would write workDir/reasonix.toml (0644, create only, recorded in
// manifest) with the permissions of the user's Reasonix configuration
// (found through env, the task's Reasonix environment; none: the daemon's)
// plus the "ask" tool denied.
// Placeholder in this build: always fails with "reasonix project config is
// not available in this build", writing nothing. Callers only log the
// failure, so the agent keeps its "ask" tool.
Status writeReasonixProjectConfig(const std::string& workDir,
                                  const std::optional<std::map<std::string, std::string>>& env,
                                  sidecarManifest* manifest, const Logger& logger);

}  // namespace kelm::daemon::execenv
