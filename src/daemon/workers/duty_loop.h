#pragma once
// dutyLoop: periodic duties that share one thread instead of each sleeping
// on a thread of its own.
//
// The thread inside Run keeps every duty's next due time and waits for the
// earliest itself (SelectFor on the injected clock), so a due time costs
// that one thread one wake-up: a real clock's timer thread is not involved.
// While that thread is inside a duty, one clock timer stands in for it at
// the next due time: a duty that falls due then gets a helper thread, which
// works through the ready list and ends once the list is empty, so a slow
// duty never delays the others; an idle loop holds no thread but the one in
// Run.
//
// Like a Ticker, a duty that falls due while its previous run is still
// going runs once more as soon as that run ends; further periods that pass
// meanwhile are dropped. Periods count from each due time, on the clock's
// monotonic time (wall-clock changes move no due time).
//
// Add and Remove are safe from any thread, also from inside a duty.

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
  // Build it with std::make_shared (timers and helpers hold it weakly or
  // for as long as they run).
  explicit dutyLoop(Clock& clock) : clock_(&clock) {}
  dutyLoop(const dutyLoop&) = delete;
  dutyLoop& operator=(const dutyLoop&) = delete;

  // Runs body first from now (at the next turn of the loop when first is
  // not positive), then every period (positive; under 1 ms counts as 1 ms).
  // A duty already under key is replaced as Remove would.
  void Add(const std::string& key, Duration first, Duration period, std::function<void()> body);
  // The duty under key no longer falls due; a run already going finishes
  // (bodies watch a context of their own to end early). Unknown keys are
  // ignored.
  void Remove(const std::string& key);

  // Works through due duties on this thread until ctx ends, and serves the
  // extra cases (their functions run on this thread too, between duties).
  // On the way out every timer is stopped and Run waits for the runs still
  // going, helpers' included; the loop then stays stopped.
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
    bool running = false;  // a runner is in body
    bool again = false;    // fell due while running
    bool removed = false;
  };

  // mu_ held. Every duty whose due time has come goes on the ready list
  // (or, while it runs, is marked to run again), and its due time moves to
  // its first period end after now.
  void collectLocked(Duration now);
  // mu_ held. The earliest due time of the duties but except; nullopt
  // without any.
  std::optional<Duration> nextDueLocked(const duty* except) const;
  // mu_ held, Run's thread inside a duty: ready duties get a helper and the
  // stand-in timer is armed for the next due time.
  void coverLocked();
  // mu_ held. A helper thread for the ready list, unless enough runners are
  // about to take from it.
  void spawnHelperLocked();
  void standInFired();
  // Runs ready duties until the list is empty, the loop stops or (Run's
  // thread, which also collects due duties) ctx ends.
  void drain(const Context* runCtx);

  Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable runnersDone_;
  std::map<std::string, std::shared_ptr<duty>> duties_;  // under mu_
  std::deque<std::shared_ptr<duty>> ready_;               // under mu_
  std::shared_ptr<Timer> standIn_;                        // made on first use; under mu_
  std::optional<Duration> waitLimit_;                     // Run's thread waits until then; under mu_
  bool waiting_ = false;                                  // Run's thread waits for work; under mu_
  bool inDuty_ = false;                                   // Run's thread is inside a duty; under mu_
  const duty* current_ = nullptr;                         // that duty; under mu_
  bool running_ = false;                                  // Run has started and not ended; under mu_
  bool stopped_ = false;                                  // under mu_
  size_t helpers_ = 0;                                    // helper threads alive; under mu_
  size_t takers_ = 0;                                     // helpers about to take from the list; under mu_
  wakeupQueue kick_{1};
};

}  // namespace kelm::daemon
