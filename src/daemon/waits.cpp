/*
 * Provides the daemon's jittered and interruptible waits, and a lock whose wait a context can end.
 * Both sleeps share one Select over the timer, the context and an optional wake-up queue. The lock
 * is a queue holding a single token, which Lock takes and Unlock puts back.
 */
#include "daemon/waits.h"

#include <random>

#include "base/hash.h"

namespace kelm::daemon {

// Moves d by up to a fifth either way: for a count of 10, fifth is 2, spread gives 0 to 4 and the
// result is 8 to 12.
Duration jitterDuration(Duration d) {
  const int64_t fifth = d.count() / 5;
  if (fifth == 0) return d;
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    FillRandom(&seed, sizeof seed);
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<int64_t> spread(0, 2 * fifth);
  return Duration(d.count() - fifth + spread(gen));
}

Status sleepWithContext(const Context& ctx, Duration d, Clock& clock) {
  return sleepWithContextOrWakeup(ctx, d, nullptr, clock);
}

// Succeeds on timeout and on wake-up alike, so the caller cannot tell which ended the wait.
Status sleepWithContextOrWakeup(const Context& ctx, Duration d, wakeupQueue* wakeup, Clock& clock) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto timer = clock.NewTimer(d);
  Result<std::size_t> r;
  if (wakeup) {
    r = Select(ctx, {TimerCase(*timer), RecvCase(*wakeup)});
  } else {
    r = Select(ctx, {TimerCase(*timer)});
  }
  timer->Stop();
  if (!r) return Fail(r.error());
  return {};
}

wakeupQueue& contextLock::tokens() {
  std::call_once(once_, [this] {
    token_ = std::make_unique<wakeupQueue>(1);
    token_->try_send(std::monostate{});
  });
  return *token_;
}

Status contextLock::Lock(const Context& ctx) {
  if (ctx.Done()) return Fail(Cause(ctx));
  wakeupQueue& q = tokens();
  auto r = Select(ctx, {RecvCase(q)});
  if (!r) return Fail(Cause(ctx));
  if (ctx.Done()) {
    // The token and the end of the context came together: the caller gives
    // up, so the token must not be lost with it.
    q.try_send(std::monostate{});
    return Fail(Cause(ctx));
  }
  return {};
}

void contextLock::Unlock() { tokens().try_send(std::monostate{}); }

}  // namespace kelm::daemon
