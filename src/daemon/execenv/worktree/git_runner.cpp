/*
 * Runs git as a child process in a given directory, with a time limit and capped output, and turns
 * the outcome into text or an Error. All the run functions end in runGit and differ in their
 * buffers: runGitStdout and runGitTrimmed keep standard error apart and use it only to explain a
 * failure, while runGitEnv and runGitTrimmedEnv collect both streams in one buffer.
 */
#include "daemon/execenv/worktree/git_runner.h"


#include "base/strings.h"
#include "platform/io.h"
#include "platform/process.h"

namespace kelm::daemon::execenv {

namespace {

using platform::CappedBufferWriter;

// Standard error is only kept for messages.
constexpr size_t kGitStderrLimit = 64 * 1024;

constinit ReplaceableClock gRunnerClock;

struct RunResult {
  Error err;
  std::string stderrText;
};

RunResult runGit(const Context& ctx, const std::string& dir, const std::vector<std::string>* extraEnv,
                 const std::vector<std::string>& args, const std::shared_ptr<CappedBufferWriter>& out,
                 const std::shared_ptr<CappedBufferWriter>& errOut) {
  // Read once, so the timeout and the command use the same clock even if it is replaced during the
  // run.
  Clock& clock = gRunnerClock.get();
  auto [runCtx, cancel] = WithTimeout(ctx, kGitRunTimeout, clock);
  std::vector<std::string> argv{"-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = platform::Cmd::CommandContext(runCtx, "git", std::move(argv));
  if (extraEnv != nullptr && !extraEnv->empty()) {
    // The extra variables are appended to the current environment, so git still gets PATH and the
    // rest.
    std::vector<std::string> env = platform::Environ();
    env.insert(env.end(), extraEnv->begin(), extraEnv->end());
    cmd->Env = std::move(env);
  }
  cmd->Stdout = out;
  cmd->Stderr = errOut;
  cmd->WaitDelay = kGitPipeWait;
  cmd->clock = &clock;
  RunResult r;
  auto st = cmd->Run();
  cancel();
  if (!st) r.err = st.error();
  // The run's own error takes precedence. A run that succeeded but overflowed a buffer still
  // fails, so callers do not take cut-off output for a full answer.
  if (!r.err && (out->Over() || errOut->Over())) r.err = ErrGitOutputTooLarge();
  // With one shared buffer the standard error is already in the output, and stderrText stays
  // empty.
  if (errOut != out) r.stderrText = errOut->String();
  return r;
}

// Go's exec.ExitError carries the standard error its runner captured; ours
// gets it attached here so withGitStderr can read it off the error.
Error attachStderr(Error err, const std::string& stderrText) {
  const auto* ee = As<platform::ExitError>(err);
  // Only an outermost ExitError is rebuilt; replacing one found deeper would lose the text wrapped
  // around it.
  if (ee == nullptr || ee != err.node()) return err;
  return Error::Make<platform::ExitError>(ee->Signal() ? 0 : ee->ExitCode(), ee->Signal(), stderrText);
}

}  // namespace

void setGitRunnerClockForTesting(Clock* clock) { gRunnerClock.replace(clock); }

const Error& ErrGitOutputTooLarge() {
  static const Error e = Error::New("git output exceeds its limit");
  return e;
}

GitEnvOutput runGitEnv(const Context& ctx, const std::string& dir, const std::vector<std::string>& extraEnv,
                       const std::vector<std::string>& args) {
  auto combined = std::make_shared<CappedBufferWriter>(kGitOutputLimit);
  RunResult r = runGit(ctx, dir, &extraEnv, args, combined, combined);
  // Output is returned even on failure, as it holds git's explanation.
  return GitEnvOutput{combined->String(), r.err};
}

Result<std::string> runGitStdout(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  auto out = std::make_shared<CappedBufferWriter>(kGitOutputLimit);
  auto errOut = std::make_shared<CappedBufferWriter>(kGitStderrLimit);
  RunResult r = runGit(ctx, dir, nullptr, args, out, errOut);
  if (r.err) return Fail(withGitStderr(attachStderr(r.err, r.stderrText)));
  return out->String();
}

Result<std::string> runGitTrimmed(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  auto out = runGitStdout(ctx, dir, args);
  if (!out) return Fail(out.error());
  return std::string(TrimSpace(*out));
}

Result<std::string> runGitTrimmedEnv(const Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& extraEnv, const std::vector<std::string>& args) {
  GitEnvOutput r = runGitEnv(ctx, dir, extraEnv, args);
  std::string trimmed(TrimSpace(r.output));
  if (r.err) return Fail(Wrapf(r.err, "{}", trimmed));
  return trimmed;
}

Error withGitStderr(Error err) {
  const auto* ee = As<platform::ExitError>(err);
  if (ee == nullptr) return err;
  std::string_view text = TrimSpace(ee->Stderr);
  // Without this, a silent failure would get an empty prefix.
  if (text.empty()) return err;
  return Wrapf(err, "{}", text);
}

}  // namespace kelm::daemon::execenv
