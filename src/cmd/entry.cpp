#include "cmd/entry.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include "cli/command.h"
#include "cli/errors.h"
#include "cli/update_cleanup.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

// The helper reads one preparation request on standard input and answers on
// standard output. It belongs to the execution environment, which this build
// does not contain yet.
int runPreparationHelper() {
  std::fputs("execution environment preparation helper is not available in this build\n", stderr);
  return 1;
}

}  // namespace

int RunCommandTree(cli::Command& root, const std::vector<std::string>& args, std::ostream& err) {
  auto result = root.Execute(args);
  if (!result.err) return 0;
  if (!Is(result.err, errSilent())) err << cli::FormatError(result.err, DebugFlag()) << "\n" << std::flush;
  return cli::ExitCodeFor(result.err);
}

int Main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kPreparationHelperArg) == 0) return runPreparationHelper();
  cli::CleanupStaleUpdateArtifacts();
  auto root = NewRootCommand();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = RunCommandTree(*root, args, std::cerr);
  std::cout.flush();
  return code;
}

}  // namespace kelm::cmd
