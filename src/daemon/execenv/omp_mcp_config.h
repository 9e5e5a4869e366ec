#pragma once
// The OMP agent program's MCP file: a task's MCP configuration written as
// ".omp/mcp.json" in its work directory.
//
// Safe for concurrent use on different work directories; the manifest
// requires external synchronisation.

#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/execenv/sidecar_manifest.h"

namespace kelm::daemon::execenv {

// Nothing, successfully, unless provider is "omp" and mcpConfig (raw JSON)
// is neither blank nor "null"; then it would create workDir/.omp (0700) and
// write the configuration unchanged to mcp.json in it (0600, create only),
// both recorded in manifest.
// Placeholder in this build: that case fails with "managed mcp_config for
// omp is not available in this build", creating nothing.
Status prepareOmpMcpConfig(const std::string& workDir, std::string_view provider, std::string_view mcpConfig,
                           sidecarManifest* manifest);

}  // namespace kelm::daemon::execenv
