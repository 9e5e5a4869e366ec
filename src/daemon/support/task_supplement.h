#pragma once
// Mid-run guidance: a person comments on a running task, the server marks
// the comment as guidance for it, and the daemon hands it to the running
// agent as an instruction and tells the server whether that worked.
//
// Pieces, and who calls them:
//  - taskSupplementSignals (one per daemon, Daemon::taskSupplementSignals):
//    per-task signal queues of capacity 1 carrying no data. The task runner
//    subscribes when the server confirms the "task-supplement-v1" capability
//    at the task's start (so a notice that arrives before the agent runs is
//    kept) and once more for the run's loop; each subscription ends with its
//    unsubscribe. The wakeup connection's reader calls notify for every
//    "daemon:task_supplement_available" message with a task id.
//  - Daemon::runTaskSupplementLoop (declared in daemon/lifecycle/daemon.h): started
//    by the run on a thread of its own with a cancellable child of the run's
//    context when the run's options enable mid-run input and the session
//    offers both Supplement and SupplementReady; the run cancels that
//    context at its end, waits for the loop to return, then unsubscribes.
//    The loop claims each waiting piece of guidance, delivers it through
//    Session::Supplement and acknowledges every claimed piece once,
//    delivered or not (the reason tells the server why not). No failure of
//    the loop fails the task. See the declaration for its timing.
//  - waitTaskSupplement, formatTaskSupplementInstruction and
//    taskSupplementFailureReason: the loop's steps, usable on their own.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/waits.h"

namespace kelm::daemon::support {

// Limits of one claim and one acknowledgement.
inline constexpr Duration kTaskSupplementClaimTimeout = std::chrono::seconds(3);
inline constexpr Duration kTaskSupplementAckTimeout = std::chrono::seconds(5);

// One subscription to a task's signal.
struct taskSupplementSubscription {
  // The task's queue, shared by every subscriber of the task: a signal
  // means "guidance may be waiting"; several notices before anyone looks
  // are one signal.
  std::shared_ptr<wakeupQueue> signal;
  // Removes the task's queue, but only while the registered queue is still
  // this subscription's: an earlier subscriber never removes the queue of a
  // later one. Calling it again does nothing. Must not outlive the
  // taskSupplementSignals it came from.
  std::function<void()> unsubscribe;
};

// The per-task signal queues of one daemon. Safe for concurrent use: every
// access to byTask holds mu, and nothing blocks while holding it.
struct taskSupplementSignals {
  // The task's queue, made (capacity 1) and registered when the task has
  // none. Every subscriber of a task shares that queue until an
  // unsubscribe removes it.
  taskSupplementSubscription subscribe(const std::string& taskID);

  // Offers one signal to the task's queue without waiting. Nothing happens
  // when the task has no queue or its queue already holds a signal, so a
  // slow or absent loop never blocks the caller (the websocket reader).
  void notify(const std::string& taskID);

  std::mutex mu;
  // Task id to its queue; an entry lives from the task's first subscription
  // to the unsubscribe that still finds it. Under mu.
  std::map<std::string, std::shared_ptr<wakeupQueue>> byTask;
};

// Waits for the first of d passing on clock, a signal taken from signal
// (null: none can come), or ctx ending. True for the timer or a signal (go
// on), false when ctx ended (also when it had ended already). The timer is
// stopped on every way out.
bool waitTaskSupplement(const Context& ctx, wakeupQueue* signal, Duration d, Clock& clock = RealClock());

// The instruction that carries one piece of guidance into the agent's turn:
//
//   [ADDITIONAL GUIDANCE] Human "NAME" added guidance while you were working.
//
//   Treat this as additional guidance for the same active task, not as a replacement:
//   - Preserve and complete the original objective.
//   - Incorporate this guidance into the work and the turn's single final response.
//   - Do not send a separate acknowledgement.
//   - Replace or cancel the original objective only if the human explicitly asks for replacement or cancellation.
//
//   Human message:
//   CONTENT
//
// (lines joined by "\n", no final line feed). NAME is authorName with its
// white space collapsed to single blanks and trimmed, or "a user" when
// nothing is left, quoted as a Go string literal (quotes, backslashes and
// non-printable characters escaped, printable characters of any script
// kept). CONTENT is content unchanged, several lines included.
std::string formatTaskSupplementInstruction(std::string_view authorName, std::string_view content);

// Why a delivery failed, for the acknowledgement, in this order: "" for no
// error; "timeout" when err is or wraps a deadline expiry; "turn_ended" when
// ctx has ended or err is or wraps a cancellation; "turn_not_started" when
// err's text, lower-cased, holds both "turn" and "not started"; otherwise
// "provider_rejected". The result refers to a string literal.
std::string_view taskSupplementFailureReason(const Context& ctx, const Error& err);

}  // namespace kelm::daemon::support
