/*
 * Builds the helper's command line from the running program's own path and one marker argument,
 * adding context to a failed path lookup.
 */
#include "daemon/task/env/execution_environment_command.h"

#include "daemon/operations.h"

namespace kelm::daemon::task {

Result<std::vector<std::string>> defaultExecutionEnvironmentCommand() {
  auto self = ops().selfExecutable();
  if (!self) return Fail(Wrap(self.error(), "resolve execution-environment helper"));
  return std::vector<std::string>{*self, kExecutionEnvironmentHelperArg};
}

}  // namespace kelm::daemon::task
