#pragma once
// Removal of what an earlier self-update left behind: the previous executable,
// kept beside the installed one as "<executable>.old" because a running
// program cannot delete its own image on every system.

namespace kelm::cli {

// Removes "<path of the running executable, links resolved>.old" if present.
// Never fails: every problem is ignored, so start-up goes on.
void CleanupStaleUpdateArtifacts();

}  // namespace kelm::cli
