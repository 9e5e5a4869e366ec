/*
 * Passes its arguments on in the same order to PredictRootDir and returns that result, path or
 * error, just as it comes back.
 */
#include "daemon/execenv/root_identity.h"

#include "daemon/execenv/naming.h"

namespace kelm::daemon::execenv {

Result<std::string> ResolveRootDir(std::string_view workspacesRoot, std::string_view workspaceID,
                                   std::string_view workspaceSlug, std::string_view taskID,
                                   std::string_view issueIdentifier) {
  return PredictRootDir(workspacesRoot, workspaceID, workspaceSlug, taskID, issueIdentifier);
}

}  // namespace kelm::daemon::execenv
