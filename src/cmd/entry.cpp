#include "cmd/entry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include <fmt/format.h>

#include "cli/command.h"
#include "cli/errors.h"
#include "cli/update/update_cleanup.h"
#include "cmd/root.h"
#include "daemon/execenv/prepare/prepare_helper.h"
#include "platform/console.h"
#include "platform/program_args.h"
#include "platform/terminal.h"

namespace kelm::cmd {

namespace {

// The helper reads one preparation request on standard input and answers on
// standard output; its log records go to standard error, where the daemon
// shows them only when the helper fails. Nothing of the command tree starts.
int runPreparationHelper() {
  try {
    TextHandlerOptions opts;
    opts.level = LogLevel::kInfo;
    Logger logger(std::make_shared<TextHandler>(platform::WriteStderr, opts));
    auto st = daemon::execenv::RunPreparationHelper(std::cin, std::cout, logger);
    if (!st) {
      platform::WriteStderr(st.error().Message() + "\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    platform::WriteStderr(fmt::format("internal error: {}\n", e.what()));
  } catch (...) {
    platform::WriteStderr("internal error: unknown exception\n");
  }
  return 1;
}

}  // namespace

int RunCommandTree(cli::Command& root, const std::vector<std::string>& args, std::ostream& err) {
  auto result = root.Execute(args);
  if (!result.err) return 0;
  if (!Is(result.err, errSilent())) err << cli::FormatError(result.err, DebugFlag()) << "\n" << std::flush;
  return cli::ExitCodeFor(result.err);
}

int FinishStandardOutput(int code) {
  errno = 0;
  std::cout.flush();
  int err = errno;
  bool failed = !std::cout;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) failed = true;
  if (err == 0) err = errno;
  if (!failed) return code;
  // Output that never arrived is a failure even when the command itself
  // went well: a script reading it would otherwise take nothing for an answer.
  platform::WriteStderr(
      fmt::format("write standard output: {}\n", err != 0 ? std::strerror(err) : "stream error"));
  return code == 0 ? 1 : code;
}

int Main(int argc, char** argv) {
  // Output, JSON included, must be the same bytes on every system, and the
  // preparation helper's request arrives on standard input.
  platform::SetStdStreamsBinary();
  // Text to a console goes out as UTF-16 and a console's input comes in as
  // UTF-16 (Windows); pipes and files keep their bytes.
  platform::InstallConsoleStreams();
  // Records of the default logger go to standard error by the same writer.
  SetDefaultLogger(Logger(std::make_shared<TextHandler>(platform::WriteStderr)));
  std::vector<std::string> args = platform::ProgramArgs(argc, argv);
  if (args.size() == 2 && args[1] == daemon::execenv::kPreparationHelperArg) return runPreparationHelper();
  if (!args.empty()) args.erase(args.begin());
  int code = 1;
  try {
    cli::CleanupStaleUpdateArtifacts();
    // The tree lives until the process ends: taking its thousands of small
    // objects apart again cost more than building them, at every start.
    // Held by a static so that leak checkers see it as reachable.
    static cli::Command* tree = nullptr;
    tree = NewRootCommandFor(args).release();
    code = RunCommandTree(*tree, args, std::cerr);
  } catch (const std::exception& e) {
    // Errors are values everywhere; an exception that still gets here comes
    // from a library on an input nobody checked. Say so instead of aborting.
    platform::WriteStderr(fmt::format("internal error: {}\n", e.what()));
    code = 1;
  } catch (...) {
    platform::WriteStderr("internal error: unknown exception\n");
    code = 1;
  }
  return FinishStandardOutput(code);
}

}  // namespace kelm::cmd
