#pragma once
// The Cursor agent program's MCP configuration: the task's servers in the
// project's ".cursor/mcp.json" and a private data directory ("cursor-data"
// in the environment root) in which they are approved.

#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/execenv/sidecar_manifest.h"

namespace kelm::daemon::execenv {

// Would write the configuration (mcpConfig, raw JSON) and prepare the data
// directory, copying the MCP credentials of authSource, and return that
// directory; "" without error means the task has no managed configuration.
// Placeholder in this build: with no configuration (blank or "null") it
// does nothing and returns ""; otherwise it fails with "cursor mcp config
// is not available in this build", writing nothing.
Result<std::string> prepareCursorMcpConfig(const std::string& root, const std::string& workDir,
                                           std::string_view mcpConfig, const std::string& authSource,
                                           sidecarManifest* manifest);

}  // namespace kelm::daemon::execenv
