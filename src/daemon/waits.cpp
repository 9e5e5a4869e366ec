#include "daemon/waits.h"

namespace kelm::daemon {

Status sleepWithContext(const Context& ctx, Duration d, Clock& clock) {
  return sleepWithContextOrWakeup(ctx, d, nullptr, clock);
}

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
