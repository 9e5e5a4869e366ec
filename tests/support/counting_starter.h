#pragma once
// A ThreadStarter for tests: makes threads through StartThread, counts the
// starts and the threads still inside their function (and the most at once),
// and refuses the start numbered `refuse` the way a used-up task limit does.
// Hand out Starter() and keep the object in a shared_ptr: the threads it made
// hold it until they end. Safe for concurrent use.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/thread_start.h"

namespace kelm::test {

struct CountingStarter : std::enable_shared_from_this<CountingStarter> {
  std::atomic<int> calls{0};    // starts asked for, refused ones included
  std::atomic<int> live{0};     // threads made whose function has not returned
  std::atomic<int> peak{0};     // the most live at once
  std::atomic<int> refuse{-1};  // the 1-based start to refuse; -1: none

  ThreadStarter Starter() {
    return [self = shared_from_this()](std::function<void()> fn) -> Result<std::thread> {
      const int n = ++self->calls;
      if (n == self->refuse.load()) return Fail(Errorf("start thread: Resource temporarily unavailable"));
      const int now = ++self->live;
      int seen = self->peak.load();
      while (seen < now && !self->peak.compare_exchange_weak(seen, now)) {
      }
      auto started = StartThread([self, fn = std::move(fn)] {
        fn();
        --self->live;
      });
      if (!started) --self->live;
      return started;
    };
  }
};

}  // namespace kelm::test
