#pragma once
// The runner through which the repository cache starts every git command.
// Each command runs as one owned process tree (daemon/processtree) bound to
// the caller's context and a time limit, with a fixed environment: git never
// prompts for credentials and trusts every directory whatever its owner
// (mirrors and checkouts may belong to another user than the daemon).
//
// This is not the execution environment's runner (daemon/execenv/
// git_runner.h), which runs short local commands in one directory with a
// 120 s bound and the inherited environment; this one owns the whole tree of
// long network commands (clone, fetch) and has its own limits.
//
// Arguments are passed as they are, never through a shell; callers validate
// values that come from outside before they become arguments. Every command
// names its repository with "-C" or absolute paths. All calls are safe for
// concurrent use.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace kelm::daemon::repocache {

// Limit of every git command of the cache, and of the partial-clone probe.
inline constexpr Duration kGitCommandTimeout = std::chrono::minutes(10);
inline constexpr Duration kGitPartialCloneProbeTimeout = std::chrono::seconds(30);
// How long a command's output pipes may stay open after it exited.
inline constexpr Duration kGitPipeWaitDelay = std::chrono::seconds(5);

// The clock of every command's limit: RealClock unless replaced. Replace
// only in tests, while no command runs; nullptr restores the real clock.
void setGitCommandClockForTesting(Clock* clock);

// The environment of every git command: inherited as given, followed by
// GIT_TERMINAL_PROMPT=0, GIT_CONFIG_COUNT=n+1, GIT_CONFIG_KEY_n=safe.directory
// and GIT_CONFIG_VALUE_n=*, where n is the last inherited GIT_CONFIG_COUNT
// that is a decimal integer in [0, 2^31-1), 0 when none is. The last entry of
// a name wins when the child starts, so inherited keys 0 to n-1 keep working.
std::vector<std::string> gitEnv(const std::vector<std::string>& inherited);
// gitEnv of this process's environment.
std::vector<std::string> gitEnv();

// A prepared, unstarted git command: "git" found on PATH, the arguments, the
// file-system root as working directory (no relative path may depend on
// where the daemon was started), the gitEnv environment.
std::unique_ptr<platform::Cmd> newGitCommand(const std::vector<std::string>& args);

// The three runners. Each derives a context with the limit from ctx, runs the
// command through processtree with kGitPipeWaitDelay, and when the derived
// context hit its deadline (the limit, or an earlier deadline of ctx) returns
// "git command timed out after <limit>: <deadline error>" (with the output
// collected so far). Otherwise the run's result: nil, the
// platform::ExitError of a non-zero exit (for Output with standard error in
// it), the start error, or the cause of ctx.
struct GitOutput {
  std::string output;
  Error err;
};
// Standard output and error together, in the order written.
GitOutput runGitCombinedOutputWithTimeoutContext(const Context& ctx, Duration limit,
                                                 const std::vector<std::string>& args);
// Standard output only.
GitOutput runGitOutputWithTimeoutContext(const Context& ctx, Duration limit, const std::vector<std::string>& args);
// Only the result.
Error runGitWithTimeoutContext(const Context& ctx, Duration limit, const std::vector<std::string>& args);

// True when err holds the platform::ExitError of a command that exited on
// its own with status code (not one killed by a signal): git's "not found"
// answers (config --get, --get-regexp) are exit status 1.
bool isExitStatus(const Error& err, int code);

}  // namespace kelm::daemon::repocache
