#pragma once
// What of a finished task's environment root the daemon may reclaim because
// it made it itself and can make it again.

#include <string>
#include <vector>

#include "platform/target_os.h"

namespace kelm::daemon::execenv {

// The reclaimable sub-paths of an environment root, relative to it, joined
// with os's separator: the sandbox helper binaries the Codex home gets
// ("codex-home" then ".sandbox-bin"). Pure; safe for concurrent use.
std::vector<std::string> ManagedReclaimableArtifactSubpaths(
    platform::TargetOS os = platform::HostTargetOS());

}  // namespace kelm::daemon::execenv
