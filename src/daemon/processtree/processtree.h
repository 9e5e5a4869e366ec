#pragma once
// Runs one prepared external command so that it and every process it starts
// form one tree that ends as a whole. The command is bound to the caller's
// context (cancellation and deadline), placed in an owned tree of its own
// (platform::OwnedTree: a kill-on-close job object on Windows; on Linux a
// new process group plus a tree cookie, so descendants that start their own
// session or double-fork are still found), and drained before the call
// returns: no process started by the command outlives the call.
//
// The repository cache runs every git command through these calls; so do
// repository maintenance and the daemon's agent profile probes.
//
// Every call is independent: any number may run at once from different
// threads, each with its own command and tree. A command is used by one call
// only and must not have been started.

#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace kelm::daemon::processtree {

// How long the tree may take to empty after it was ended, and how often the
// member count is polled meanwhile.
inline constexpr Duration kFinishDrain = std::chrono::seconds(5);
inline constexpr Duration kFinishPoll = std::chrono::milliseconds(10);
// After a cancellation ends the tree, how long to wait for the command's
// own wait to return before ending the tree a second time.
inline constexpr Duration kSecondStopAfter = std::chrono::seconds(1);
// Bounds on what is kept of a command's output. Standard output beyond its
// bound fails the call (the output is being parsed and would be wrong);
// standard error is kept only for messages, so only its head is kept.
inline constexpr size_t kOutputLimit = size_t(64) << 20;
inline constexpr size_t kStderrLimit = size_t(1) << 20;

// Runs cmd (stdout and stderr must be unset) with standard output and
// standard error in separate buffers. Returns the standard output collected,
// also when the call fails, and the error of run. When that error is the
// child's non-zero exit (platform::ExitError), the captured standard error is
// stored in its Stderr. Output over kOutputLimit gives an error wrapping
// platform::ErrOutputLimit() when the run itself succeeded.
std::pair<std::string, Error> Output(const Context& ctx, platform::Cmd& cmd, Duration waitDelay,
                                     Clock& clock = RealClock());

// As Output, with standard output and standard error in one buffer, in the
// order written.
std::pair<std::string, Error> CombinedOutput(const Context& ctx, platform::Cmd& cmd, Duration waitDelay,
                                             Clock& clock = RealClock());

// As CombinedOutput, but only the last tailLimit bytes of the output are
// kept and more output is no error: for a command whose output is only ever
// shown as a tail in a message.
std::pair<std::string, Error> CombinedOutputTail(const Context& ctx, platform::Cmd& cmd, Duration waitDelay,
                                                 size_t tailLimit, Clock& clock = RealClock());

// Starts cmd in an owned tree, waits for it and drains the tree. Results, in
// order of precedence:
//   - ctx already done: Cause(ctx); nothing is started;
//   - the tree cannot be prepared: "create process-tree controller: %w";
//   - the start error, unchanged;
//   - the child cannot join the tree: it is killed and waited for,
//     "attach process tree: %w";
//   - no thread can be made to wait for the child: its tree is ended and
//     the child waited for here, "wait for process: start thread: %s";
//   - ending or draining the tree failed: "stop process tree: %w" over the
//     joined stop and finish errors (this beats both the wait result and the
//     cancellation);
//   - the command's wait finished first: its result (nil, the
//     platform::ExitError, or platform::ErrWaitDelay() when the child exited
//     but its output pipes were still held waitDelay after the exit);
//   - otherwise Cause(ctx) (for a deadline, the deadline error).
// On cancellation the tree is ended at once; if the command's wait has not
// returned kSecondStopAfter later the tree is ended again. After the wait,
// whatever is left of the tree is ended and the call waits up to
// kFinishDrain (polling every kFinishPoll on clock) for it to be empty. The
// clock also times cmd's WaitDelay.
Error run(const Context& ctx, platform::Cmd& cmd, Duration waitDelay, Clock& clock = RealClock());

// The owned tree of one run. Used by the run's own thread only.
class controller {
 public:
  // Prepares cmd so that its tree can be owned once it starts, and asks for
  // a hidden window. Fails with the platform's error.
  static Result<controller> newController(platform::Cmd& cmd, Clock& clock);

  // Takes ownership of the tree of the started cmd. Fails, when it cannot,
  // with the platform's error unchanged (on Windows "open process: %w" or
  // "assign process to job object: %w").
  Status attach(const platform::Cmd& cmd);
  // Ends every member. A failure counts only while members remain.
  Status stop();
  // Ends what is left, then waits up to kFinishDrain for the tree to be
  // empty: "process job still active after 5s" when it is not.
  Status finish();
  // Live members; the platform's error on failure ("query job object members:
  // %w" on Windows).
  Result<int> activeProcesses() const;
  // Releases the tree; the platform ends every member still in it.
  void close();

 private:
  explicit controller(Clock& clock) : clock_(&clock) {}
  Clock* clock_;
  std::shared_ptr<platform::OwnedTree> tree_;
};

}  // namespace kelm::daemon::processtree
