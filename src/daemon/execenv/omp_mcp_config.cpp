/*
 * Lets a task pass when there is no OMP configuration to write and fails it otherwise.
 */
#include "daemon/execenv/omp_mcp_config.h"

#include "base/strings.h"

namespace kelm::daemon::execenv {

Status prepareOmpMcpConfig(const std::string& /*workDir*/, std::string_view provider, std::string_view mcpConfig,
                           sidecarManifest* /*manifest*/) {
  if (provider != "omp") return {};
  // Trimmed before the comparison, so " null " also counts as no configuration.
  std::string_view config = TrimSpace(mcpConfig);
  if (config.empty() || config == "null") return {};
  return Fail(Errorf("managed mcp_config for omp is not available in this build"));
}

}  // namespace kelm::daemon::execenv
