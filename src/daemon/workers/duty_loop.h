#pragma once
// dutyLoop: periodic duties that share one scheduling thread instead of
// each sleeping on a thread of its own.
//
// The thread inside Run keeps every duty's next due time and waits for the
// earliest itself (SelectFor on the injected clock), so a due time costs
// that one thread one wake-up: a real clock's timer thread is not involved.
// Run's thread never runs a duty's body: each duty that falls due goes to a
// runner thread, which works through the ready list and ends once the list
// is empty. So a duty that hangs (a request the server never answers) holds
// up neither the other duties nor the cases Run serves, however long it
// takes; an idle loop holds no thread but the one in Run.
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
  // Build it with std::make_shared (runners hold it for as long as they
  // run).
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

  // Keeps the schedule on this thread until ctx ends: hands every duty that
  // falls due to a runner, and serves the extra cases (their functions run
  // on this thread, each as soon as its case is ready, whatever the duties
  // are doing). On the way out Run stops its timer and waits for the runs
  // still going; the loop then stays stopped.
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
  // mu_ held. The earliest due time of the duties; nullopt without any.
  std::optional<Duration> nextDueLocked() const;
  // mu_ held. Runner threads for the ready list, one for each ready duty
  // that no runner is about to take.
  void spawnRunnersLocked();
  // A runner: runs ready duties until the list is empty or the loop stops.
  void drain();

  Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable runnersDone_;
  std::map<std::string, std::shared_ptr<duty>> duties_;  // under mu_
  std::deque<std::shared_ptr<duty>> ready_;               // under mu_
  std::optional<Duration> waitLimit_;                     // Run's thread waits until then; under mu_
  bool waiting_ = false;                                  // Run's thread waits for work; under mu_
  bool running_ = false;                                  // Run has started and not ended; under mu_
  bool stopped_ = false;                                  // under mu_
  size_t runners_ = 0;                                    // runner threads alive; under mu_
  size_t takers_ = 0;                                     // runners about to take from the list; under mu_
  wakeupQueue kick_{1};
};

}  // namespace kelm::daemon
