#pragma once
// dutyLoop: periodic duties that share one thread instead of each sleeping
// on a thread of its own.
//
// One worker thread, the keeper, holds the schedule: it waits for the
// earliest due time itself (SelectFor on the injected clock, so a due time
// costs that one thread one wake-up and the clock's timer thread is not
// involved) and runs each duty that falls due on its own stack. While the
// keeper is inside a duty, one clock timer stands in for it at the next due
// time. Most duties end long before that, and the keeper takes the
// schedule back and stops the timer; when the timer does fire (the duty is
// held past another duty's due time) or a duty is due that no thread is
// free to run, a second worker starts and keeps the schedule in its place.
// A worker that comes out of a duty and finds another keeper ends. So a
// duty that hangs (a request the server never answers) holds up no other
// duty, a steady loop keeps one worker however often duties fall due, and
// a loop without duties keeps none. The staying worker starts with the
// first duty rather than at its due time, so the loop's threads do not
// change at some later moment.
//
// The thread inside Run only serves the extra cases, so nothing a duty does
// holds them up either.
//
// Like a Ticker, a duty that falls due while its previous run is still
// going runs once more as soon as that run ends; further periods that pass
// meanwhile are dropped. Periods count from each due time, on the clock's
// monotonic time (wall-clock changes move no due time).
//
// Add and Remove are safe from any thread, also from inside a duty or a
// case that Run serves.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "daemon/waits.h"

namespace kelm::daemon {

class dutyLoop : public std::enable_shared_from_this<dutyLoop> {
 public:
  // Build it with std::make_shared (workers hold it for as long as they
  // run, the stand-in timer weakly).
  explicit dutyLoop(Clock& clock) : clock_(&clock) {}
  dutyLoop(const dutyLoop&) = delete;
  dutyLoop& operator=(const dutyLoop&) = delete;

  // Runs body first from now (at once when first is not positive), then
  // every period (positive; under 1 ms counts as 1 ms). A duty already
  // under key is replaced as Remove would.
  void Add(const std::string& key, Duration first, Duration period, std::function<void()> body);
  // The duty under key no longer falls due; a run already going finishes
  // (bodies watch a context of their own to end early). Unknown keys are
  // ignored.
  void Remove(const std::string& key);

  // Runs the duties until ctx ends, and serves the extra cases on this
  // thread (each function as soon as its case is ready, whatever the
  // duties are doing). On the way out Run stops its timer and waits for the
  // runs still going; the loop then stays stopped.
  void Run(const Context& ctx, std::vector<SelectCase> extra = {});

  // Duties added and not removed (tests, diagnostics).
  size_t size() const;

 private:
  struct duty {
    std::string key;
    Duration period{};
    std::function<void()> body;
    Duration due{};        // next due time, on clock_->Monotonic(); under mu_
    bool queued = false;   // on the ready list
    bool running = false;  // a worker is in body
    bool again = false;    // fell due while running
    bool removed = false;
  };

  // mu_ held. Every duty whose due time has come goes on the ready list
  // (or, while it runs, is marked to run again), and its due time moves to
  // its first period end after now.
  void collectLocked(Duration now);
  // mu_ held. The earliest due time of the duties that no worker is in (a
  // running one is the business of the worker in it); nullopt without any.
  std::optional<Duration> nextDueLocked() const;
  // mu_ held, no keeper. Starts one when a duty is ready, else arms the
  // stand-in timer for the next due time (stops it without any), unless
  // the loop is not running.
  void coverLocked();
  void stopStandInLocked();
  void standInFired();
  // mu_ held. A worker that starts as the keeper; false when no thread
  // could be started.
  bool startWorkerLocked();
  // A worker's life: keeps the schedule while it is the keeper, runs the
  // ready duties, and ends when another thread keeps the schedule and
  // nothing is ready, when no duty is left, or when ctx ends.
  void work(const Context& ctx);

  Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable workersDone_;
  std::map<std::string, std::shared_ptr<duty>> duties_;  // under mu_
  std::deque<std::shared_ptr<duty>> ready_;               // under mu_
  std::optional<Context> runCtx_;                         // Run's context; under mu_
  std::shared_ptr<Timer> standIn_;                        // made on first use; under mu_
  std::optional<Duration> waitLimit_;                     // the keeper waits until then; under mu_
  bool keeper_ = false;                                   // a worker keeps the schedule; under mu_
  bool waiting_ = false;                                  // the keeper waits for work; under mu_
  bool running_ = false;                                  // Run has started and not ended; under mu_
  bool stopped_ = false;                                  // under mu_
  size_t workers_ = 0;                                    // worker threads alive; under mu_
  wakeupQueue kick_{1};                                   // wakes the keeper's wait
};

}  // namespace kelm::daemon
