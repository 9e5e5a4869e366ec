/*
 * Checks a task count against both inclusive bounds; an empty Error means it is accepted.
 */
#include "cli/agentconfig.h"

namespace kelm::cli {

Error ValidateMaxConcurrentTasks(int32_t n) {
  if (n < kMinMaxConcurrentTasks || n > kMaxMaxConcurrentTasks) {
    return Errorf("must be between {} and {}", kMinMaxConcurrentTasks, kMaxMaxConcurrentTasks);
  }
  return {};
}

}  // namespace kelm::cli
