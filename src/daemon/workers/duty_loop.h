#pragma once
// dutyLoop: periodic duties that share one thread instead of each sleeping
// on a thread of its own.
//
// Every duty has a timer on the injected clock. When it fires, the duty is
// put on a ready list that the thread inside Run works through. A duty
// that falls due while that thread is busy with another one gets a helper
// thread, which works through the list and ends once the list is empty, so
// a slow duty never delays the others; an idle loop holds no thread but the
// one in Run.
//
// Like a Ticker, a duty that falls due while its previous run is still
// going runs once more as soon as that run ends; further periods that pass
// meanwhile are dropped. Periods count from each due time.
//
// Add and Remove are safe from any thread, also from inside a duty.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  // not positive), then every period (positive). A duty already under key
  // is replaced as Remove would.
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
    std::shared_ptr<Timer> timer;
    bool queued = false;   // on the ready list
    bool running = false;  // a runner is in body
    bool again = false;    // fell due while running
    bool removed = false;
  };

  void fire(const std::shared_ptr<duty>& d);
  // mu_ held. Puts d on the ready list; with wake, makes sure a runner
  // comes for it (the waiting Run thread, else a new helper).
  void enqueueLocked(const std::shared_ptr<duty>& d, bool wake);
  // Runs ready duties until the list is empty or the loop stops.
  void drain();

  Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable runnersDone_;
  std::map<std::string, std::shared_ptr<duty>> duties_;  // under mu_
  std::deque<std::shared_ptr<duty>> ready_;               // under mu_
  bool waiting_ = false;                                  // Run's thread waits for work; under mu_
  bool running_ = false;                                  // Run has started and not ended; under mu_
  bool stopped_ = false;                                  // under mu_
  size_t helpers_ = 0;                                    // helper threads alive; under mu_
  wakeupQueue kick_{1};
};

}  // namespace kelm::daemon
