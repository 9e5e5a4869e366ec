/*
 * Resolves the executable, then hands it to the stale-artifact cleanup.
 */
#include "cli/update/update_cleanup.h"

#include "cli/update/self_update.h"

namespace kelm::cli {

void CleanupStaleUpdateArtifacts() {
  auto exe = Resolve();
  // Callers get no signal that cleanup was skipped.
  if (!exe) return;
  cleanupStaleUpdateArtifactsOf(*exe);
}

}  // namespace kelm::cli
