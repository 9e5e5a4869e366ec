/*
 * Separates tasks without an MCP configuration, which get an empty path, from those with one,
 * which are refused.
 */
#include "daemon/execenv/cursor_mcp_config.h"

#include "base/strings.h"

namespace kelm::daemon::execenv {

Result<std::string> prepareCursorMcpConfig(const std::string& /*root*/, const std::string& /*workDir*/,
                                           std::string_view mcpConfig, const std::string& /*authSource*/,
                                           sidecarManifest* /*manifest*/) {
  std::string_view config = TrimSpace(mcpConfig);
  // Trimming comes first, so " null " counts as no configuration, while "{}" goes on to the
  // failure.
  if (config.empty() || config == "null") return std::string();
  return Fail(Errorf("cursor mcp config is not available in this build"));
}

}  // namespace kelm::daemon::execenv
