#pragma once
// Pieces of the claim loop and the task worker that stand on their own
// (the Daemon methods that use them are declared in daemon/lifecycle/daemon.h, in the
// "claim loop and task worker" block):
//  - the cancellation watch of one task (taskCancellationWatch), which
//    Daemon::watchTaskCancellation starts;
//  - shouldInterruptAgent and gcMetaForTask, the task worker's two pure
//    decisions;
//  - waitForTaskSlot and downwardJitterDuration, the claim loop's slot wait
//    and its interval shortening.
//
// Everything here is safe for concurrent use unless a comment says
// otherwise.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/execenv/records/root_records.h"
#include "daemon/api/task_record.h"
#include "daemon/waits.h"

namespace kelm::daemon::task {

// The watcher of one task's server-side state, started by
// Daemon::watchTaskCancellation. The signal queue is closed once, by the
// watcher alone, when the server shows that the task must stop (a status
// "cancelled", "completed" or "failed", or a 404 "task not found"); it is
// never closed otherwise and never sent on. Look at it without waiting with
// fired(), or wait on it in a Select (a closed queue is always ready).
//
// The watcher runs on a thread of its own until the context it was started
// with ends, until it closed the signal, or until this object is dropped:
// the destructor ends the watcher (it cancels the watcher's own child
// context) and joins its thread, so nothing the watcher uses is touched
// after the watch is gone. The thread is bounded by one status request in
// flight, which that cancellation cuts short.
//
// Not copyable; hold it in a unique_ptr or on the stack. fired() and signal
// may be used from any thread.
class taskCancellationWatch {
 public:
  taskCancellationWatch(std::shared_ptr<wakeupQueue> signal, CancelFunc stop, std::thread worker)
      : signal(std::move(signal)), stop_(std::move(stop)), worker_(std::move(worker)) {}
  taskCancellationWatch(const taskCancellationWatch&) = delete;
  taskCancellationWatch& operator=(const taskCancellationWatch&) = delete;
  ~taskCancellationWatch() { stop(); }

  // True once the server showed the task must stop.
  bool fired() const { return signal->closed(); }
  // Ends the watcher and waits for its thread; idempotent. The signal keeps
  // whatever state it had.
  void stop() {
    if (stop_) stop_();
    if (worker_.joinable()) worker_.join();
  }

  const std::shared_ptr<wakeupQueue> signal;  // capacity 0, only ever closed

 private:
  CancelFunc stop_;
  std::thread worker_;
};

// Whether a status read shows that the running agent must be stopped. With
// an error: exactly when it is a 404 "task not found" answer
// (isTaskNotFoundError); any other error (a network failure, a 500) keeps
// the task running. Without one: exactly for "cancelled", "completed" and
// "failed".
bool shouldInterruptAgent(std::string_view status, const Error& err);

// The garbage-collection record of a finished task, without its completion
// time (WriteGCMeta stamps it). Kind and identifier from the first the task
// has: ChatSessionID ("chat"), AutopilotRunID ("autopilot_run"), IssueID
// ("issue"), a non-empty QuickCreatePrompt ("quick_create", the task id
// alone); none of them: nullopt. TaskID and WorkspaceID always. The
// local-directory flag is set when the task has an in-place local-directory
// assignment for daemonID (a squad leader task has none; a lookup error
// counts as none; "worktree" mode is not in place).
std::optional<execenv::GCMeta> gcMetaForTask(const Task& task, std::string_view daemonID);

// A duration shortened by a random amount between d/12 and d/6 (integer
// nanoseconds, rounded toward zero): d - d/12 - r with r uniform in
// [0, d/6 - d/12]. d itself when d/12 is not positive or d/6 is not above
// d/12 (below 12 ns, and every negative d). 180 s gives [150 s, 165 s].
Duration downwardJitterDuration(Duration d);

// What one waitForTaskSlot ended with; exactly one of: a slot (taken, with
// its number), a poke (poked), an error (the context's), or nothing (the
// wait ran out).
struct taskSlotWait {
  int slot = -1;
  bool taken = false;
  bool poked = false;
  Error err;
};

// Takes a task slot from slots. First looks without waiting: an ended ctx
// gives its error, a ready slot is taken (when both hold, either may win).
// With wait <= 0 it then returns with nothing. Otherwise waits on clock for
// the first of: wait running out (nothing), ctx ending (its error), a poke
// (consumed; poked) or a slot (taken). Arms at most one timer and stops it
// on every way out.
taskSlotWait waitForTaskSlot(const Context& ctx, Chan<int>& slots, wakeupQueue& pokes, Duration wait,
                             Clock& clock = RealClock());

}  // namespace kelm::daemon::task
