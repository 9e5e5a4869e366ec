/*
 * Finds the shared Codex home by trying the environment, the user's home and the temporary
 * directory in turn, and refuses requests to prepare a task's home.
 */
#include "daemon/execenv/codex_home.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/path.h"

namespace kelm::daemon::execenv {

std::string resolveSharedCodexHome() {
  if (const char* env = std::getenv("CODEX_HOME"); env != nullptr && *env != '\0') {
    // A path that cannot be made absolute is not an error; the search goes on with the home
    // directory.
    if (auto abs = platform::AbsPath(env)) return *abs;
  }
  if (auto home = platform::UserHomeDir(); home && !home->empty()) return platform::JoinPath({*home, ".codex"});
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec || tmp.empty()) tmp = "/tmp";
  return platform::JoinPath({tmp, ".codex"});
}

Status prepareCodexHomeWithOpts(const std::string& /*codexHome*/, const Logger& /*logger*/,
                                const codexHomeOpts& /*opts*/) {
  return Fail(Errorf("codex home preparation is not available in this build"));
}

}  // namespace kelm::daemon::execenv
