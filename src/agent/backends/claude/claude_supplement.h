#pragma once
// Mid-run input for a claude turn. At start-up the input writer asks the
// program, with an initialize control request, to call back on five hook
// events; each accepted callback carries the texts that wait at that moment
// into its answer: as extra context for the turn, or at "Stop" as the reason
// to go on. supplement and ready become the run's Supplement and
// SupplementReady.
//
// Thread-safety: every method may be called from any thread. One lock
// guards the state; it is never held while waiting on a queue or writing to
// the child. A text already taken into an answer is never withdrawn: its
// caller waits for that write's outcome.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backends/claude/claude_stream.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm::agent {

class streamInputWriter;

// The hook events asked for, in the order the initialize request names them.
inline constexpr std::string_view kClaudeSupplementEvents[] = {"UserPromptSubmit", "PreToolUse", "PostToolUse",
                                                                "PostToolUseFailure", "Stop"};
inline constexpr std::string_view kClaudeSupplementInitializeID = "kelm-supplement-initialize";
inline constexpr std::string_view kClaudeSupplementCallbackPrefix = "kelm-supplement-";
// How long the input writer waits for the initialize answer before the turn
// runs without mid-run input.
inline constexpr Duration kClaudeSupplementInitializeLimit = std::chrono::seconds(3);

// One text waiting for a hook callback.
struct claudeSupplementInput {
  Context ctx;  // the caller's
  std::string text;
  Chan<Error> done{1};  // exactly one delivery outcome
  bool writing = false; // taken into an answer being written (guarded by the session lock)
};

// A hook answer built under the lock, written after it was released.
struct claudeSupplementAnswer {
  std::string frame;  // one JSON line with "\n"
  std::vector<std::shared_ptr<claudeSupplementInput>> taken;

  // Writes the frame and hands the write's outcome to every taken text.
  Error write(streamInputWriter& input);
};

class claudeSupplementSession {
 public:
  // ctx is the run context: the session is dead once it ends. clock times
  // the initialize limit.
  explicit claudeSupplementSession(Context ctx, Clock& clock = RealClock()) : ctx_(std::move(ctx)), clock_(&clock) {}

  // Writes the initialize request and waits for its answer, limit long
  // (zero or below: 60 s). Returns the write error unwrapped, "claude
  // supplement initialization rejected: <error>" on a rejection, "claude
  // supplement initialization: <ctx error>" when the limit passes or the
  // run ends first, and the cancellation error once end was called.
  Error initialize(streamInputWriter& input, Duration limit);
  // The raw "response" of a control response; only the answer to the
  // initialize request counts, anything else is ignored.
  void handleResponse(std::string_view rawResponse);
  // For a "hook_callback" request: the answer to write, with the texts taken
  // into it ({} and nothing taken for a callback that is not accepted).
  // nullopt for any other or undecodable request.
  std::optional<claudeSupplementAnswer> prepareHook(const claudeControlRequest& req);
  // Queues text for the next accepted callback and waits for its delivery.
  // Fails with the caller's context error when it gives up (the text is then
  // never written), "claude turn has not started" before the first accepted
  // callback, the cancellation error once the turn or session is over, or
  // the answer's write error.
  Error supplement(const Context& caller, const std::string& text);
  // Whether a text can be delivered now.
  bool ready();
  // Ends the session for good; everything waiting gets the cancellation error.
  void end();
  // Texts waiting for a callback (diagnostics; lets a test know a caller
  // has queued before it plays the next callback).
  std::size_t pendingCount();
  // Diagnostics: called (outside the lock) each time a text was queued, so
  // a test can let the agent go on only once a caller's text waits.
  std::function<void()> onQueued;

 private:
  Context ctx_;
  Clock* clock_;
  std::mutex mu_;
  bool active_ = false;
  bool started_ = false;
  bool ended_ = false;
  std::vector<std::shared_ptr<claudeSupplementInput>> pending_;
  Chan<Error> initialized_{1};
};

}  // namespace kelm::agent
