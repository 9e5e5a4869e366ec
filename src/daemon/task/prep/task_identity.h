#pragma once
// The checks the task runner makes before it prepares anything for a task:
// that the task names its agent consistently, and that the server handed the
// task a task-scoped token (an agent program must never act with a user's
// token). Pure functions, safe for concurrent use.

#include <string>

#include "base/error.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {

// The fixed error "invalid task identity". Every error of
// validateTaskIdentity wraps it; the terminal report maps anything wrapping
// it to the failure reason "invalid_task_identity".
const Error& errInvalidTaskIdentity();

// First failing rule wins (each error wraps errInvalidTaskIdentity):
//  1. AgentID blank after trimming: "invalid task identity: task <id> has no
//     authoritative agent_id";
//  2. no agent payload: "invalid task identity: task <id> has no agent
//     payload (agent_id=<agent id>)";
//  3. payload ID differs byte for byte from AgentID (no trimming):
//     "invalid task identity: task <id> agent_id=<agent id> but
//     agent.id=<payload id>".
Status validateTaskIdentity(const Task& task);

// The task's AuthToken trimmed of white space, when it begins (byte for
// byte) with cli::kTaskTokenPrefix. Errors: "server did not provide
// task-scoped auth token" (blank), "server provided non-task-scoped auth
// token" (anything else). The token itself never appears in an error.
Result<std::string> taskScopedAuthToken(const Task& task);

}  // namespace kelm::daemon::task
