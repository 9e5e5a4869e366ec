#pragma once
// The command line of the preparation helper: a child process of this
// program that prepares (or reuses) a task's environment, so that a crash
// or hang while preparing cannot take the daemon down with it.

#include <string>
#include <vector>

#include "base/error.h"
#include "daemon/execenv/prepare/prepare_helper.h"

namespace kelm::daemon::task {

// The hidden first argument that turns the program into the preparation
// helper; one definition shared with the program's entry.
inline constexpr const char* kExecutionEnvironmentHelperArg = execenv::kPreparationHelperArg;

// This program's own executable (the own-executable operation slot)
// followed by kExecutionEnvironmentHelperArg. Error: "resolve
// execution-environment helper: <cause>". Safe for concurrent use.
Result<std::vector<std::string>> defaultExecutionEnvironmentCommand();

}  // namespace kelm::daemon::task
