/*
 * Builds and runs the repository cache's git processes. The three exported runners differ only in
 * what they capture; each goes through runCacheGit, which limits the caller's context, gets a
 * command from newGitCommand and hands it to processtree. gitEnv makes that command's environment
 * by appending to the inherited one. The state the runs share is a replaceable clock that measures
 * their limits.
 */
#include "daemon/repocache/git_runner.h"

#include <climits>

#include "base/gofmt.h"
#include "daemon/processtree/processtree.h"
#include "platform/path.h"

namespace kelm::daemon::repocache {

std::vector<std::string> gitEnv(const std::vector<std::string>& inherited) {
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT=";
  int64_t n = 0;
  for (const auto& entry : inherited) {
    if (!entry.starts_with(kCount)) continue;
    // A negative or huge count would make the appended index meaningless
    // (or overflow); such a value is passed over like text.
    auto v = Atoi(std::string_view(entry).substr(kCount.size()));
    // A later valid count replaces an earlier one, while an invalid one leaves n alone: "2"
    // followed by "junk" keeps 2. The upper bound keeps n + 1 within an int.
    if (v && *v >= 0 && *v < INT_MAX) n = *v;
  }
  std::vector<std::string> env = inherited;
  env.push_back("GIT_TERMINAL_PROMPT=0");
  // Git reads the keys 0 to count-1, so the new entry takes index n: an inherited count of 2
  // becomes 3, and safe.directory goes in as key 2.
  env.push_back(fmt::format("GIT_CONFIG_COUNT={}", n + 1));
  env.push_back(fmt::format("GIT_CONFIG_KEY_{}=safe.directory", n));
  env.push_back(fmt::format("GIT_CONFIG_VALUE_{}=*", n));
  return env;
}

std::vector<std::string> gitEnv() { return gitEnv(platform::Environ()); }

std::unique_ptr<platform::Cmd> newGitCommand(const std::vector<std::string>& args) {
  auto cmd = platform::Cmd::Command("git", args);
  cmd->Dir = platform::TempDirVolumeRoot();
  cmd->Env = gitEnv();
  return cmd;
}

namespace {

constinit ReplaceableClock gCommandClock;

enum class Capture { kCombined, kStdout, kNone };

GitOutput runCacheGit(const Context& ctx, Duration limit, const std::vector<std::string>& args, Capture capture) {
  auto [runCtx, cancel] = WithTimeout(ctx, limit, gCommandClock.get());
  auto cmd = newGitCommand(args);
  GitOutput r;
  switch (capture) {
    case Capture::kCombined:
      std::tie(r.output, r.err) = processtree::CombinedOutput(runCtx, *cmd, kGitPipeWaitDelay);
      break;
    case Capture::kStdout:
      std::tie(r.output, r.err) = processtree::Output(runCtx, *cmd, kGitPipeWaitDelay);
      break;
    case Capture::kNone:
      r.err = processtree::run(runCtx, *cmd, kGitPipeWaitDelay);
      break;
  }
  // The context is asked, not the run's error, so a git stopped at the deadline is reported as a
  // timeout whatever its exit looked like. The text names limit even if the caller's deadline came
  // first: a 10-minute limit under a 300 ms deadline still says 10 minutes.
  if (runCtx.Err() == ErrDeadlineExceeded()) {
    r.err = WrapWithText(runCtx.Err(), fmt::format("git command timed out after {}: {}", FormatDuration(limit),
                                                   runCtx.Err().Message()));
  }
  cancel();
  return r;
}

}  // namespace

void setGitCommandClockForTesting(Clock* clock) { gCommandClock.replace(clock); }

GitOutput runGitCombinedOutputWithTimeoutContext(const Context& ctx, Duration limit,
                                                 const std::vector<std::string>& args) {
  return runCacheGit(ctx, limit, args, Capture::kCombined);
}

GitOutput runGitOutputWithTimeoutContext(const Context& ctx, Duration limit, const std::vector<std::string>& args) {
  return runCacheGit(ctx, limit, args, Capture::kStdout);
}

Error runGitWithTimeoutContext(const Context& ctx, Duration limit, const std::vector<std::string>& args) {
  return runCacheGit(ctx, limit, args, Capture::kNone).err;
}

bool isExitStatus(const Error& err, int code) {
  // A run that succeeded has no ExitError, so code 0 can't be used to test for success.
  const auto* exitErr = As<platform::ExitError>(err);
  return exitErr != nullptr && exitErr->Signal() == 0 && exitErr->ExitCode() == code;
}

}  // namespace kelm::daemon::repocache
