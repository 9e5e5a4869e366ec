/*
 * Names the paths without looking at the disk, joined by the given system's rules, not the host's.
 */
#include "daemon/execenv/records/reclaimable_artifacts.h"

#include "daemon/execenv/codex/codex_home.h"

namespace kelm::daemon::execenv {

std::vector<std::string> ManagedReclaimableArtifactSubpaths(platform::TargetOS os) {
  return {platform::PathRulesFor(os).Join(kCodexHomeDir, ".sandbox-bin")};
}

}  // namespace kelm::daemon::execenv
