#pragma once
// Context: a cheap copyable handle to a node of a cancellation tree. A node
// can be cancelled (by its cancel function, a deadline, or its parent), carries
// the error and the cause it was cancelled with, an optional deadline, and
// key/value pairs looked up through its ancestors. Every blocking call in kelm
// takes one and returns early once it is done.
//
// Cancelling a node cancels all its descendants with the same error and cause;
// it never reaches the parent. WithoutCancel keeps the values but detaches from
// the parent's cancellation and deadline.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kelm {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// a + b clamped to Duration's range: a limit read from a user ("2562047h",
// whole seconds near the 64-bit edge) means "as long as can be", never a
// wrapped-around deadline in the past.
inline Duration SaturatingAdd(Duration a, Duration b) {
  Duration::rep r;
  if (__builtin_add_overflow(a.count(), b.count(), &r)) return b.count() > 0 ? Duration::max() : Duration::min();
  return Duration(r);
}

// t + d clamped to the range of t's clock (any std::chrono time point whose
// duration is nanoseconds-based or coarser is converted exactly or clamped).
template <class TP>
TP SaturatingAddTime(TP t, Duration d) {
  using D = typename TP::duration;
  D step = std::chrono::duration_cast<D>(d);
  if (d > std::chrono::duration_cast<Duration>(D::max())) step = D::max();
  typename D::rep r;
  if (__builtin_add_overflow(t.time_since_epoch().count(), step.count(), &r)) {
    return step.count() > 0 ? TP::max() : TP::min();
  }
  return TP(D(r));
}

class Clock;
Clock& RealClock();

// "context canceled" / "context deadline exceeded", compared by identity.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

namespace detail {
struct CtxNode;
struct CancelState;
struct DoneCallback;
}  // namespace detail

// Keeps an OnDone callback registered; dropping it (or Stop) deregisters.
// Once Stop or the destructor returns, the callback is not running and will
// not run (unless Stop is called from inside the callback itself).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

  // Deregisters. True when this prevented the callback from running.
  bool Stop();

 private:
  friend class Context;
  DoneRegistration(std::shared_ptr<detail::CancelState> state,
                   std::shared_ptr<detail::DoneCallback> cb)
      : state_(std::move(state)), cb_(std::move(cb)) {}
  std::shared_ptr<detail::CancelState> state_;
  std::shared_ptr<detail::DoneCallback> cb_;
};

class Context {
 public:
  // The background context: never done, no values, no deadline.
  Context() = default;

  bool Done() const;
  // Nil until done; then ErrCanceled() or ErrDeadlineExceeded().
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // The value stored under key by this context or the nearest ancestor that
  // has one; nullptr when none. Keys are plain strings; prefix them with the
  // owning module ("cli.logger") to keep them apart.
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Blocks until the context is done (a never-cancelled context blocks
  // forever, so only call this where cancellation is certain).
  void Wait() const;
  // Blocks until done or d has passed on clock; true when done, and at once
  // when the wait cannot be timed (no timer thread: see Sleep).
  bool WaitFor(Duration d, Clock& clock = RealClock()) const;

  // Runs fn once when the context is done, on the thread that cancels it (or
  // the clock's timer thread for deadlines), or at once on this thread when it
  // already is. Keep fn short: wake a socket, signal a process, notify a
  // waiter. A context that can never be cancelled returns an empty
  // registration and never runs fn.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // True when both handles refer to the same node.
  friend bool operator==(const Context& a, const Context& b) { return a.node_ == b.node_; }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const detail::CtxNode> node) : node_(std::move(node)) {}
  const detail::CancelState* canceler() const;
  std::shared_ptr<const detail::CtxNode> node_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

Context Background();
// Same as Background; marks places that still need a real context.
Context TODO();

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// cancel(cause) cancels with ErrCanceled() as Err and cause as Cause (a nil
// cause means ErrCanceled()).
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = RealClock());
// As above; when the deadline passes, Cause is cause instead of
// ErrDeadlineExceeded().
std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, TimePoint deadline,
                                                 Error cause, Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration timeout,
                                                Error cause, Clock& clock = RealClock());
Context WithValue(const Context& parent, std::string_view key, std::any value);
// Keeps parent's values; never done, no deadline.
Context WithoutCancel(const Context& parent);

// Why ctx was cancelled: the cause given to a cause-cancel function, or
// ErrDeadlineExceeded(), or ErrCanceled(); nil while not done.
Error Cause(const Context& ctx);

}  // namespace kelm
