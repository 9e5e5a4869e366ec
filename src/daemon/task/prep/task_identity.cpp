/*
 * Judges a task record by reading it alone and returns the outcome as a value. Identity failures
 * share one base error, while token failures are plain errors that do not wrap it.
 */
#include "daemon/task/prep/task_identity.h"

#include "base/strings.h"
#include "cli/transport/client.h"

namespace kelm::daemon::task {

const Error& errInvalidTaskIdentity() {
  // Built on the first call, under the language's thread-safe initialization; later calls return
  // the same object.
  static const Error err = Error::New("invalid task identity");
  return err;
}

Status validateTaskIdentity(const Task& task) {
  const Error& base = errInvalidTaskIdentity();
  if (TrimSpace(task.AgentID).empty()) {
    return Fail(WrapWithText(base, fmt::format("{}: task {} has no authoritative agent_id", base.Message(), task.ID)));
  }
  // Must come before the ID comparison, which dereferences Agent.
  if (!task.Agent) {
    return Fail(WrapWithText(
        base, fmt::format("{}: task {} has no agent payload (agent_id={})", base.Message(), task.ID, task.AgentID)));
  }
  // An AgentID of " a1" passes the blank check above yet fails here against a payload ID of "a1".
  if (task.Agent->ID != task.AgentID) {
    return Fail(WrapWithText(base, fmt::format("{}: task {} agent_id={} but agent.id={}", base.Message(), task.ID,
                                               task.AgentID, task.Agent->ID)));
  }
  return {};
}

Result<std::string> taskScopedAuthToken(const Task& task) {
  std::string token(TrimSpace(task.AuthToken));
  if (token.empty()) return Fail(Errorf("server did not provide task-scoped auth token"));
  // Tests the trimmed copy, so white space before the prefix does not cause a rejection.
  if (!token.starts_with(cli::kTaskTokenPrefix)) {
    return Fail(Errorf("server provided non-task-scoped auth token"));
  }
  return token;
}

}  // namespace kelm::daemon::task
