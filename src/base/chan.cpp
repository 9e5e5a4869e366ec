#include "base/chan.h"

#include <cstdint>
#include <thread>

namespace kelm {

const Error& ErrChanClosed() {
  static const Error e = Error::New("send on closed channel");
  return e;
}

namespace detail {

void Waiter::Notify() {
  {
    std::lock_guard l(mu_);
    signaled_ = true;
  }
  cv_.notify_one();
}

void Waiter::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return signaled_; });
  signaled_ = false;
}

bool Waiter::WaitUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock l(mu_);
  if (!cv_.wait_until(l, t, [this] { return signaled_; })) return false;
  signaled_ = false;
  return true;
}

std::size_t SelectStart(std::size_t n) {
  if (n <= 1) return 0;
  // xorshift64; seeded per thread from its id so threads do not move in step.
  thread_local std::uint64_t x =
      std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return static_cast<std::size_t>(x % n);
}

}  // namespace detail

SelectCase DoneCase(const Context& other, std::function<void()> fn) {
  return SelectCase(std::make_unique<detail::DoneCaseImpl>(other, std::move(fn)));
}

namespace {

// Takes the first ready case, scanning from start. Does not run callbacks.
std::optional<std::size_t> TakeReady(std::span<const SelectCase> cases, std::size_t start) {
  const std::size_t n = cases.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = (start + k) % n;
    if (cases[i].impl()->TryTake()) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> TrySelect(std::span<const SelectCase> cases) {
  auto i = TakeReady(cases, detail::SelectStart(cases.size()));
  if (i) cases[*i].impl()->Fire();
  return i;
}

Result<std::size_t> Select(const Context& ctx, std::span<const SelectCase> cases) {
  auto r = detail::SelectParked(ctx, cases, nullptr);
  if (!r) return Fail(r.error());
  return **r;  // no limit: never nullopt
}

namespace detail {

Result<std::optional<std::size_t>> SelectParked(const Context& ctx, std::span<const SelectCase> cases,
                                                const std::function<bool(const std::shared_ptr<Waiter>&)>& park) {
  const std::size_t start = SelectStart(cases.size());
  if (auto i = TakeReady(cases, start)) {
    cases[*i].impl()->Fire();
    return std::optional<std::size_t>(*i);
  }
  if (ctx.Done()) return Fail(ctx.Err());

  // Register everywhere, then check again before each wait: a change that
  // lands after a check leaves the waiter signalled, so Wait returns at once.
  auto w = std::make_shared<Waiter>();
  for (const SelectCase& c : cases) c.impl()->Watch(w);
  DoneRegistration reg = ctx.OnDone([w] { w->Notify(); });
  std::optional<std::size_t> got;
  bool limit = false;
  for (;;) {
    got = TakeReady(cases, start);
    if (got || ctx.Done() || limit) break;
    if (park) {
      limit = park(w);
    } else {
      w->Wait();
    }
  }
  reg.Stop();
  for (const SelectCase& c : cases) c.impl()->Unwatch(w.get());
  if (got) {
    // The callback runs unregistered, so it may block on the same channels.
    cases[*got].impl()->Fire();
    return got;
  }
  if (ctx.Done()) return Fail(ctx.Err());
  return std::optional<std::size_t>();
}

}  // namespace detail

}  // namespace kelm
