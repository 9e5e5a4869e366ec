/*
 * Writes a task's MCP configuration below its work directory for a single provider, and succeeds
 * without touching anything for other providers or blank input.
 */
#include "daemon/execenv/agentconfig/omp_mcp_config.h"

#include "base/strings.h"
#include "platform/path.h"

namespace kelm::daemon::execenv {

Status prepareOmpMcpConfig(const std::string& workDir, std::string_view provider, std::string_view mcpConfig,
                           sidecarManifest* manifest) {
  if (provider != "omp") return {};
  // The trimmed view only decides whether there is anything to write; the file receives mcpConfig
  // with its blanks.
  std::string_view config = TrimSpace(mcpConfig);
  if (config.empty() || config == "null") return {};
  if (workDir.empty()) return Fail(Errorf("managed mcp_config requires a working directory"));
  const std::string dir = platform::JoinPath({workDir, ".omp"});
  if (auto st = recordMkdirAll(dir, 0700, manifest); !st) return st;
  const std::string file = platform::JoinPath({dir, "mcp.json"});
  // The bytes go out exactly as received: OMP reads them, we never parse them.
  if (auto st = recordWriteFile(file, mcpConfig, 0600, manifest); !st) {
    // Only the refusal gets a message naming the file.
    if (Is(st.error(), errRefuseOverwrite())) {
      return Fail(Errorf("managed mcp_config would overwrite existing {}", file));
    }
    return st;
  }
  return {};
}

}  // namespace kelm::daemon::execenv
