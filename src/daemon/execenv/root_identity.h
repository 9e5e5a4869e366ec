#pragma once
// The stable environment root of a task.
//
// Placeholder until the task-root index lands: ResolveRootDir answers the
// predicted path (PredictRootDir) and keeps no index yet. Callers already go
// through this call, so the index replaces it without touching them.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::daemon::execenv {

// The environment root of a task below the workspaces root; an empty path
// without error when the workspaces root, the workspace id or the task id is
// empty. Touches no file yet.
Result<std::string> ResolveRootDir(std::string_view workspacesRoot, std::string_view workspaceID,
                                   std::string_view workspaceSlug, std::string_view taskID,
                                   std::string_view issueIdentifier);

}  // namespace kelm::daemon::execenv
