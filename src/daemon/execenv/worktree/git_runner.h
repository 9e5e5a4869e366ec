#pragma once
// The runners through which the execution environment starts every git
// command (the local worktree's operations and the git-root lock's
// common-directory lookup). Each starts "git" found on PATH with "-C", the
// directory, then the given arguments; each run is bounded by
// kGitRunTimeout from its start (the process is then killed) and, once the
// process has ended or been killed, waits at most kGitPipeWait for its output
// pipes to close (a grandchild holding them must not hold the caller).
// Output is capped at kGitOutputLimit bytes: more fails the run.
//
// A runner with extra environment entries gives git this process's
// environment followed by the entries when there is at least one, else the
// unchanged environment. Arguments are passed as they are, never through a
// shell; callers validate values that come from outside before they become
// arguments. All runners are safe for concurrent use.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm::daemon::execenv {

inline constexpr Duration kGitRunTimeout = std::chrono::seconds(120);
inline constexpr Duration kGitPipeWait = std::chrono::seconds(5);
inline constexpr size_t kGitOutputLimit = size_t(64) << 20;

// The clock of every run's deadline and pipe wait: RealClock unless
// replaced. Replace only in tests, while no run is in progress; nullptr
// restores the real clock.
void setGitRunnerClockForTesting(Clock* clock);

// "git output exceeds its limit", compared by identity.
const Error& ErrGitOutputTooLarge();

// Standard output and standard error together, in the order written, also
// when the command fails; the error is the run's own (a platform::ExitError
// for a non-zero exit, a start failure, the context's end or the deadline).
struct GitEnvOutput {
  std::string output;
  Error err;
};
GitEnvOutput runGitEnv(const Context& ctx, const std::string& dir, const std::vector<std::string>& extraEnv,
                       const std::vector<std::string>& args);

// Standard output only. On failure the error is withGitStderr of the run's
// error (standard error is captured for it).
Result<std::string> runGitStdout(const Context& ctx, const std::string& dir, const std::vector<std::string>& args);

// runGitStdout with surrounding white space removed.
Result<std::string> runGitTrimmed(const Context& ctx, const std::string& dir, const std::vector<std::string>& args);

// runGitEnv's output trimmed; a failure is "<trimmed output>: <error>" with
// the run's error wrapped.
Result<std::string> runGitTrimmedEnv(const Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& extraEnv, const std::vector<std::string>& args);

// When err is a non-zero exit (platform::ExitError) whose captured standard
// error, trimmed, is not empty: "<stderr>: <err>" wrapping err. Otherwise err
// unchanged.
Error withGitStderr(Error err);

}  // namespace kelm::daemon::execenv
