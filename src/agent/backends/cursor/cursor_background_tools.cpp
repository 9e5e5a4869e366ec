/*
 * Holds the captured shells in tools_ until they are seen to have ended, then releases the
 * withheld result through Send, which also keeps the in-flight count and the last activity time.
 * The watcher thread, Interrupt and Close share one pass, finish, and mu_ is held for its whole
 * length, so two of them cannot report the same shell. Send takes no lock of this class, which
 * lets finish and Add call it with mu_ held. Close sets closed_ before its own passes; from then
 * on Add, Reap and Interrupt return at once.
 */
#include "agent/backends/cursor/cursor_background_tools.h"

namespace kelm::agent {

namespace {

int64_t unixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Message toolResult(const cursorToolCall& call) {
  Message m;
  m.Type = MessageToolResult;
  m.Tool = call.Name;
  m.CallID = call.CallID;
  m.Output = call.Result;
  return m;
}

}  // namespace

cursorBackgroundTools::cursorBackgroundTools(Context ctx, const platform::Cmd& cmd,
                                             std::shared_ptr<Chan<Message>> messages, Logger logger, Options opts)
    : ctx_(std::move(ctx)),
      cmd_(cmd),
      messages_(std::move(messages)),
      logger_(std::move(logger)),
      clock_(opts.clock ? *opts.clock : RealClock()),
      capture_(std::move(opts.capture)),
      closeBudget_(opts.closeBudget) {
  if (!capture_) {
    capture_ = [this](const platform::Cmd& c, int64_t pid) { return captureCursorBackgroundProcess(c, pid, clock_); };
  }
  // The ticker is made before the worker starts, so a test that advances a
  // fake clock right after construction cannot outrun it.
  std::shared_ptr<Ticker> ticker = clock_.NewTicker(kCursorWatchPeriod);
  auto watcher = StartThread([this, ticker] {
    while (true) {
      // Case 0 is stop_, which Close closes; a failed Select ends the loop as well, and a tick
      // goes on to Reap.
      auto r = Select(ctx_, {RecvCase(stop_), TimerCase(*ticker)});
      if (!r || *r == 0) break;
      Reap();
    }
    ticker->Stop();
    done_.close();
  });
  if (!watcher) {
    ticker->Stop();
    watcherErr_ = watcher.error();
    done_.close();  // nothing for Close to wait for
    return;
  }
  watcher_ = std::move(*watcher);
}

Status cursorBackgroundTools::Watching() const {
  if (watcherErr_) return Fail(watcherErr_);
  return {};
}

cursorBackgroundTools::~cursorBackgroundTools() { Close(); }

void cursorBackgroundTools::Send(Message msg) {
  const bool use = msg.Type == MessageToolUse;
  const bool result = msg.Type == MessageToolResult;
  if (use || result) {
    const int64_t now = unixNanos(clock_.Now());
    int64_t seen = lastToolActivity_.load();
    // Moves the time forward only. A failed exchange reloads seen, so a caller holding 40 stops
    // without writing once another thread has stored 50.
    while (seen < now && !lastToolActivity_.compare_exchange_weak(seen, now)) {
    }
  }
  // Counted before the message is offered, while a result is subtracted after its offer, so the
  // count does not drop before the result had its chance to be queued.
  if (use) inFlight_.fetch_add(1);
  trySend(*messages_, std::move(msg));
  if (result) {
    int32_t n = inFlight_.load();
    while (n > 0 && !inFlight_.compare_exchange_weak(n, n - 1)) {
    }
  }
}

void cursorBackgroundTools::SendResult(const cursorToolCall& call) { Send(toolResult(call)); }

void cursorBackgroundTools::Add(const cursorToolCall& call) {
  std::lock_guard l(mu_);
  if (closed_) return;
  if (!call.CallID.empty()) {
    for (const auto& t : tools_) {
      if (t.call.CallID == call.CallID) return;
    }
  }
  // Runs with mu_ held, so no second Add of the same id can slip in between the duplicate check
  // and the push.
  auto proc = capture_(cmd_, call.PID);
  if (!proc) {
    logger_.Warn("cannot own Cursor background shell; returning launch result for idle watchdog fallback",
                 {{"error", proc.error()}, {"call_id", call.CallID}, {"pid", call.PID}});
    SendResult(call);
    return;
  }
  tools_.push_back({call, std::move(*proc)});
}

bool cursorBackgroundTools::finish(bool terminate, std::optional<TimePoint> deadline) {
  bool reported = false;
  std::vector<cursorBackgroundTool> kept;
  for (auto& t : tools_) {
    // Looked at before each shell, so a Terminate already begun can run past the deadline. Shells
    // not reached stay tracked.
    if (deadline && clock_.Now() > *deadline) {
      kept.push_back(std::move(t));
      continue;
    }
    auto alive = t.process->Alive();
    if (alive && *alive && terminate) {
      if (auto st = t.process->Terminate(); !st) {
        alive = Fail(st.error());
      } else {
        alive = t.process->Alive();
      }
    }
    // An unknown state does not count as ended: the shell is kept for a later pass. Watcher passes
    // stay silent here, or one failing shell would log every second.
    if (!alive) {
      if (terminate) {
        logger_.Warn("could not stop Cursor background shell", {{"error", alive.error()}, {"call_id", t.call.CallID}});
      }
      kept.push_back(std::move(t));
      continue;
    }
    if (*alive) {
      kept.push_back(std::move(t));
      continue;
    }
    SendResult(t.call);
    t.process->Close();
    reported = true;
  }
  tools_ = std::move(kept);
  return reported;
}

void cursorBackgroundTools::Reap() {
  std::lock_guard l(mu_);
  if (closed_) return;
  finish(false, clock_.Now() + budget());
}

bool cursorBackgroundTools::Interrupt() {
  std::lock_guard l(mu_);
  if (closed_ || ctx_.Done()) return false;
  return finish(true, clock_.Now() + budget());
}

void cursorBackgroundTools::Close() {
  std::call_once(once_, [this] {
    TimePoint deadline = clock_.Now() + budget();
    {
      std::lock_guard l(mu_);
      closed_ = true;
      // Waiting for the lock (a pass of the watcher) must not eat the budget.
      if (clock_.Now() > deadline) deadline = clock_.Now() + budget();
      finish(true, deadline);
      // The second try shares the first one's deadline, so it gets only the time that is left.
      if (!tools_.empty()) finish(true, deadline);
      for (auto& t : tools_) {
        logger_.Warn("Cursor background cleanup unconfirmed at close", {{"call_id", t.call.CallID}});
        // Offered directly: the call is reported, but the counters stay as
        // they are since the shell was not seen to end.
        trySend(*messages_, toolResult(t.call));
        t.process->Close();
      }
      tools_.clear();
    }
    // The watcher may be waiting for mu_ in Reap, so it is stopped only after
    // the lock was released.
    stop_.close();
    (void)done_.recv(Background());
    // Not joinable when the constructor could not start the thread.
    if (watcher_.joinable()) watcher_.join();
  });
}

// Two separate loads: a Send running at the same time can fall between them, so the pair is not
// one snapshot.
std::pair<int32_t, TimePoint> cursorBackgroundTools::Activity() const {
  return {inFlight_.load(), TimePoint(std::chrono::duration_cast<TimePoint::duration>(
                                std::chrono::nanoseconds(lastToolActivity_.load())))};
}

size_t cursorBackgroundTools::tracked() {
  std::lock_guard l(mu_);
  return tools_.size();
}

}  // namespace kelm::agent
