#pragma once
// A queue of work served by a few threads of its own: the way to do work
// whose amount comes from outside (items of a server's answer, frames of a
// connection) without a thread per item.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_start.h"

namespace kelm {

// Runs submitted functions in submission order on at most `limit` threads
// (at least one). A thread is made when work waits and fewer than `limit`
// run; it ends when the queue is empty, so an idle queue holds no thread.
// Safe for concurrent use. The queue's threads keep its state alive: the
// destructor does not wait, and work already queued still runs (so work
// that captures its owner keeps the owner alive until it has run).
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t limit, ThreadStarter start = StartThread);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues fn. Fails with "start thread: …" only when no thread of the
  // queue runs and none can be made: fn is then not queued (and never runs
  // here), and the caller does it on its own thread or leaves it for its
  // next turn. An exception from fn is caught and dropped.
  Status Submit(std::function<void()> fn);

  // Functions queued and not yet started.
  std::size_t Pending() const;
  // Threads of the queue running now.
  std::size_t Running() const;

  // Blocks until nothing is queued or running, or ctx ends (ctx.Err()).
  Status WaitIdle(const Context& ctx) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kelm
