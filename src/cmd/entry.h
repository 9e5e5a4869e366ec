#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kelm::cli {
class Command;
}

namespace kelm::cmd {

// Program entry: the preparation-helper mode (argv exactly
// "<exe> __kelm_execenv_prepare", execenv::kPreparationHelperArg) or the
// command tree. Returns the process exit code.
int Main(int argc, char** argv);

// Flushes standard output; when it (or an earlier write to it) failed, says
// so on standard error and turns a success code into 1.
int FinishStandardOutput(int code);

// Runs the command the arguments name on a built tree and turns the outcome
// into the exit code; a failure other than errSilent is printed once on err.
int RunCommandTree(cli::Command& root, const std::vector<std::string>& args, std::ostream& err);

}  // namespace kelm::cmd
