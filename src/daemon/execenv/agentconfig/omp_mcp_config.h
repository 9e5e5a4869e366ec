#pragma once
// The OMP agent program's MCP file: a task's MCP configuration written as
// ".omp/mcp.json" in its work directory.
//
// Safe for concurrent use on different work directories; the manifest
// requires external synchronisation.

#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/execenv/records/sidecar_manifest.h"

namespace kelm::daemon::execenv {

// Nothing, successfully, unless provider is exactly "omp" and mcpConfig
// (raw JSON) is neither blank nor "null" once trimmed; then creates
// workDir/.omp (0700, recordMkdirAll) and writes the configuration byte for
// byte, untrimmed, to mcp.json in it (0600, recordWriteFile), both recorded
// in manifest when created. Errors: "managed mcp_config requires a working
// directory"; "managed mcp_config would overwrite existing <full path>" when
// anything is already at the file's path; the recorders' other errors
// unchanged.
Status prepareOmpMcpConfig(const std::string& workDir, std::string_view provider, std::string_view mcpConfig,
                           sidecarManifest* manifest);

}  // namespace kelm::daemon::execenv
