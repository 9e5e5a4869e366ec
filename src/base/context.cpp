/*
 * Implements cancellation as a tree of shared CancelState objects, with chains of read-only
 * CtxNode objects on top that carry values and point at the state in force. A linked state is
 * cancelled by its cancel function, its timer or its parent; Cancel marks it done, wakes waiters,
 * descends to the children and then runs callbacks. Children own their parent, while the parent
 * holds them weakly, so a dropped branch can free itself. A state's mutex is released before
 * another state is locked or a callback runs, so no lock order has to be kept between states.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace kelm {

// The function-local static is built once, thread-safely, so each call yields the same node. A
// second Error made from the same text would not compare equal to it.
const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

namespace detail {

// Cancel and StopCallback compete for a pending callback: whichever finds kPending under mu moves
// it on, so fn either runs once or is stopped, not both.
struct DoneCallback {
  enum class St { kPending, kRunning, kFinished, kStopped };
  std::function<void()> fn;
  St st = St::kPending;  // guarded by the owning CancelState's mu
  std::thread::id runner;
};

// The cancellable part of a context. Value nodes share their nearest
// cancellable ancestor's state.
struct CancelState : std::enable_shared_from_this<CancelState> {
  ~CancelState() {
    // The parent's map is keyed by this raw address, so the entry has to go before the memory can
    // be reused by another state.
    if (parent) parent->RemoveChild(this);
    std::shared_ptr<Timer> t;
    {
      std::lock_guard l(mu);
      t = std::move(timer);
    }
    if (t) t->Stop();
  }

  void RemoveChild(CancelState* c) {
    std::lock_guard l(mu);
    children.erase(c);
  }

  // Hooks this state under parent; cancels it at once when parent already is.
  void Link(const std::shared_ptr<CancelState>& p) {
    if (!p) return;
    Error perr, pcause;
    {
      std::lock_guard l(p->mu);
      // Keeps the earlier deadline: with the parent at 10s and an own deadline of 20s, or none,
      // this becomes 10s.
      if (p->deadline && (!deadline || *p->deadline < *deadline)) deadline = p->deadline;
      // Testing done and adding the child under one lock leaves no gap: an earlier cancel is seen
      // here, a later one finds this child in the map.
      if (p->done.load(std::memory_order_relaxed)) {
        perr = p->err;
        pcause = p->cause;
      } else {
        // weak_from_this works only because NewState creates the object with make_shared before
        // calling Link.
        p->children.emplace(this, weak_from_this());
        parent = p;
      }
    }
    if (perr) Cancel(perr, pcause);
  }

  void Cancel(Error e, Error c) {
    if (!c) c = e;
    std::unordered_map<CancelState*, std::weak_ptr<CancelState>> kids;
    std::vector<std::shared_ptr<DoneCallback>> cbs;
    std::shared_ptr<Timer> t;
    {
      std::lock_guard l(mu);
      // The first cancel wins. Later calls leave before they can touch err, cause or the
      // callbacks.
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      cause = c;
      done.store(true, std::memory_order_release);
      // Moves all pending work into locals so the steps below run without mu; a callback may then
      // call Err or OnDone on this same context without deadlocking.
      kids.swap(children);
      cbs.reserve(callbacks.size());
      for (auto& [_, cb] : callbacks) cbs.push_back(std::move(cb));
      callbacks.clear();
      t = std::move(timer);
    }
    cv.notify_all();
    if (t) t->Stop();
    // Runs before this state's own callbacks, so those find its direct children already done. A
    // child whose last owner is gone fails to lock and is skipped.
    for (auto& [_, w] : kids) {
      if (auto k = w.lock()) k->Cancel(e, c);
    }
    for (auto& cb : cbs) {
      {
        std::lock_guard l(mu);
        // A callback stopped after the map was emptied is still in cbs; its state is what keeps it
        // from running.
        if (cb->st != DoneCallback::St::kPending) continue;
        cb->st = DoneCallback::St::kRunning;
        cb->runner = std::this_thread::get_id();
      }
      cb->fn();
      {
        std::lock_guard l(mu);
        cb->st = DoneCallback::St::kFinished;
      }
      // Wakes a StopCallback that is waiting for kFinished; Wait shares this cv but has its own
      // predicate.
      cv.notify_all();
    }
    // A cancelled child no longer needs its parent to reach it.
    if (parent) {
      parent->RemoveChild(this);
    }
  }

  bool StopCallback(const std::shared_ptr<DoneCallback>& cb) {
    std::unique_lock l(mu);
    if (cb->st == DoneCallback::St::kPending) {
      cb->st = DoneCallback::St::kStopped;
      callbacks.erase(cb.get());
      return true;
    }
    // The running thread must not wait for itself, so a Stop from inside fn returns at once. Other
    // threads block until fn has returned, after which they may free what it captured.
    if (cb->st == DoneCallback::St::kRunning && cb->runner != std::this_thread::get_id()) {
      cv.wait(l, [&] { return cb->st == DoneCallback::St::kFinished; });
    }
    return false;
  }

  std::shared_ptr<CancelState> parent;  // set once in Link, before sharing
  std::optional<TimePoint> deadline;    // set before sharing
  std::atomic<bool> done{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  Error err, cause;
  // The key serves only as identity; the child is reached through the weak pointer, which shows
  // whether it still exists.
  std::unordered_map<CancelState*, std::weak_ptr<CancelState>> children;
  std::unordered_map<const DoneCallback*, std::shared_ptr<DoneCallback>> callbacks;
  std::shared_ptr<Timer> timer;
};

struct CtxNode {
  std::shared_ptr<const CtxNode> parent;
  // Null when no enclosing context can be cancelled.
  std::shared_ptr<CancelState> cancel;
  bool has_value = false;
  std::string key;
  std::any value;
};

}  // namespace detail

struct ContextAccess {
  static Context Make(std::shared_ptr<const detail::CtxNode> n) { return Context(std::move(n)); }
  static const std::shared_ptr<const detail::CtxNode>& Node(const Context& c) { return c.node_; }
  static std::shared_ptr<detail::CancelState> State(const Context& c) {
    return c.node_ ? c.node_->cancel : nullptr;
  }
};

// ---- DoneRegistration ----

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : state_(std::move(o.state_)), cb_(std::move(o.cb_)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    // Without this, the callback held so far would stay registered with no handle left to stop it.
    Stop();
    state_ = std::move(o.state_);
    cb_ = std::move(o.cb_);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Stop(); }

bool DoneRegistration::Stop() {
  // cb_ is empty after a Stop or a move, so repeated calls return false.
  if (!cb_) return false;
  bool r = state_->StopCallback(cb_);
  cb_.reset();
  state_.reset();
  return r;
}

// ---- Context ----

const detail::CancelState* Context::canceler() const { return node_ ? node_->cancel.get() : nullptr; }

bool Context::Done() const {
  const detail::CancelState* s = canceler();
  return s && s->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  const detail::CancelState* s = canceler();
  if (!s || !s->done.load(std::memory_order_acquire)) return Error();
  std::lock_guard l(s->mu);
  return s->err;
}

std::optional<TimePoint> Context::Deadline() const {
  const detail::CancelState* s = canceler();
  // Read without the lock because the deadline no longer changes once the state is shared.
  return s ? s->deadline : std::nullopt;
}

const std::any* Context::Value(std::string_view key) const {
  // Walks from the nearest node outwards, so an inner value hides an outer one with the same key.
  // The returned pointer is valid only while that node lives.
  for (const detail::CtxNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

void Context::Wait() const {
  auto s = ContextAccess::State(*this);
  if (!s) {
    // Never cancelled: block for good, as documented.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock l(m);
    cv.wait(l, [] { return false; });
    return;
  }
  std::unique_lock l(s->mu);
  s->cv.wait(l, [&] { return s->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Duration d, Clock& clock) const {
  if (Done()) return true;
  // An empty result from Sleep means the full time passed, hence the negation.
  return !Sleep(*this, d, clock).has_value();
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  auto s = ContextAccess::State(*this);
  if (!s) return {};
  auto cb = std::make_shared<detail::DoneCallback>();
  cb->fn = std::move(fn);
  {
    std::lock_guard l(s->mu);
    // Either the callback enters the map before Cancel empties it, or done is seen here and fn
    // runs below, outside the lock.
    if (!s->done.load(std::memory_order_relaxed)) {
      s->callbacks.emplace(cb.get(), cb);
      return DoneRegistration(std::move(s), std::move(cb));
    }
  }
  cb->fn();
  return {};
}

// ---- constructors ----

namespace {

std::shared_ptr<detail::CancelState> NewState(const Context& parent,
                                              std::optional<TimePoint> deadline) {
  auto s = std::make_shared<detail::CancelState>();
  // Must precede Link, which compares this value with the parent's deadline.
  s->deadline = deadline;
  s->Link(ContextAccess::State(parent));
  return s;
}

Context NodeFor(const Context& parent, std::shared_ptr<detail::CancelState> s) {
  auto n = std::make_shared<detail::CtxNode>();
  n->parent = ContextAccess::Node(parent);
  n->cancel = std::move(s);
  return ContextAccess::Make(std::move(n));
}

}  // namespace

Context Background() { return Context(); }
Context TODO() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewState(parent, std::nullopt);
  CancelFunc cancel = [s] { s->Cancel(ErrCanceled(), Error()); };
  return {NodeFor(parent, s), std::move(cancel)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewState(parent, std::nullopt);
  CancelCauseFunc cancel = [s](Error cause) { s->Cancel(ErrCanceled(), std::move(cause)); };
  return {NodeFor(parent, s), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, TimePoint deadline,
                                                 Error cause, Clock& clock) {
  std::optional<TimePoint> pd = parent.Deadline();
  // The parent's timer will cancel this context too, so no second timer is needed; Link copies the
  // earlier deadline.
  if (pd && *pd <= deadline) return WithCancel(parent);  // parent's comes first anyway
  auto s = NewState(parent, deadline);
  CancelFunc cancel = [s] { s->Cancel(ErrCanceled(), Error()); };
  Context ctx = NodeFor(parent, s);
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    s->Cancel(ErrDeadlineExceeded(), cause);
    return {ctx, std::move(cancel)};
  }
  // A strong pointer in the timer's callback would keep an abandoned context alive until its
  // deadline, and its timer with it.
  std::weak_ptr<detail::CancelState> weak = s;
  auto timer = clock.AfterFunc(left, [weak, cause] {
    if (auto st = weak.lock()) st->Cancel(ErrDeadlineExceeded(), cause);
  });
  bool already_done;
  {
    std::lock_guard l(s->mu);
    // The timer may fire, or the parent be cancelled, before the timer is stored. Cancel then had
    // none to stop, so it is stopped below instead.
    already_done = s->done.load(std::memory_order_relaxed);
    if (!already_done) s->timer = timer;
  }
  if (already_done) timer->Stop();
  return {ctx, std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock) {
  return WithDeadlineCause(parent, deadline, Error(), clock);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadlineCause(parent, SaturatingAddTime(clock.Now(), timeout), Error(), clock);
}

std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration timeout,
                                                Error cause, Clock& clock) {
  return WithDeadlineCause(parent, SaturatingAddTime(clock.Now(), timeout), std::move(cause), clock);
}

Context WithValue(const Context& parent, std::string_view key, std::any value) {
  auto n = std::make_shared<detail::CtxNode>();
  n->parent = ContextAccess::Node(parent);
  // Shares the parent's state instead of linking a new one, so a value node costs no entry in the
  // tree.
  n->cancel = ContextAccess::State(parent);
  n->has_value = true;
  n->key = std::string(key);
  n->value = std::move(value);
  return ContextAccess::Make(std::move(n));
}

Context WithoutCancel(const Context& parent) {
  // cancel stays null, which cuts the node off from cancellation, while the parent link keeps
  // values reachable.
  auto n = std::make_shared<detail::CtxNode>();
  n->parent = ContextAccess::Node(parent);
  return ContextAccess::Make(std::move(n));
}

Error Cause(const Context& ctx) {
  auto s = ContextAccess::State(ctx);
  if (!s || !s->done.load(std::memory_order_acquire)) return Error();
  std::lock_guard l(s->mu);
  return s->cause;
}

}  // namespace kelm
