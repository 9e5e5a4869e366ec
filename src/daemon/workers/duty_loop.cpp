#include "daemon/workers/duty_loop.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/thread_start.h"

namespace kelm::daemon {

namespace {
constexpr Duration kShortestPeriod = std::chrono::milliseconds(1);
}

void dutyLoop::Add(const std::string& key, Duration first, Duration period, std::function<void()> body) {
  Remove(key);
  auto d = std::make_shared<duty>();
  d->key = key;
  d->period = std::max(period, kShortestPeriod);
  d->body = std::move(body);
  std::lock_guard l(mu_);
  if (stopped_) return;
  d->due = SaturatingAdd(clock_->Monotonic(), std::max(first, Duration::zero()));
  duties_[key] = d;
  if (!running_) return;
  if (!keeper_) {
    // Nobody keeps the schedule: the stand-in learns of the new due time,
    // or a duty due now gets a worker.
    coverLocked();
  } else if (waiting_ && (!waitLimit_ || d->due < *waitLimit_)) {
    // A keeper waiting for a later time learns of the new due time; one
    // not waiting looks at every due time before it waits again.
    kick_.try_send({});
  }
}

void dutyLoop::Remove(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = duties_.find(key);
  if (it == duties_.end()) return;
  std::shared_ptr<duty> d = std::move(it->second);
  duties_.erase(it);
  d->removed = true;
  if (d->queued) {
    std::erase(ready_, d);
    d->queued = false;
  }
  // A wait or stand-in aimed at its due time ends early and finds nothing.
}

size_t dutyLoop::size() const {
  std::lock_guard l(mu_);
  return duties_.size();
}

void dutyLoop::collectLocked(Duration now) {
  for (auto& [key, d] : duties_) {
    if (d->due > now) continue;
    // Periods that passed meanwhile are dropped.
    const Duration late = now - d->due;
    d->due = SaturatingAdd(d->due, d->period * (late / d->period + 1));
    if (d->running) {
      d->again = true;
    } else if (!d->queued) {
      d->queued = true;
      ready_.push_back(d);
    }
  }
}

std::optional<Duration> dutyLoop::nextDueLocked() const {
  std::optional<Duration> next;
  for (const auto& [key, d] : duties_) {
    if (!d->running && (!next || d->due < *next)) next = d->due;
  }
  return next;
}

void dutyLoop::stopStandInLocked() {
  if (standIn_) standIn_->Stop();
}

void dutyLoop::coverLocked() {
  if (!running_ || stopped_ || runCtx_->Done()) {
    stopStandInLocked();
    return;
  }
  const Duration now = clock_->Monotonic();
  collectLocked(now);
  // With duties and no worker at all, the staying worker starts now rather
  // than at the first due time: the loop's threads are then the same from
  // its start to its end, whenever the first duty falls due.
  if ((!ready_.empty() || (workers_ == 0 && !duties_.empty())) && startWorkerLocked()) {
    stopStandInLocked();
    return;
  }
  // Out of threads, ready duties wait for the next due time to try again
  // (or for a worker to come free). After now: collect moved every due
  // time that is not running past it.
  const std::optional<Duration> next = nextDueLocked();
  if (!next) {
    stopStandInLocked();
    return;
  }
  // Never zero: a stand-in armed for now would run on this thread, which
  // holds mu_.
  const Duration left = std::max(*next - now, Duration(1));
  if (standIn_) {
    standIn_->Reset(left);
    return;
  }
  std::weak_ptr<dutyLoop> self = weak_from_this();
  standIn_ = clock_->AfterFunc(left, [self] {
    if (auto loop = self.lock()) loop->standInFired();
  });
}

void dutyLoop::standInFired() {
  std::lock_guard l(mu_);
  // A worker took the schedule back since.
  if (keeper_) return;
  coverLocked();
}

bool dutyLoop::startWorkerLocked() {
  auto started = StartThread([self = shared_from_this(), ctx = *runCtx_] { self->work(ctx); });
  if (!started) return false;
  // Counted before the worker can take mu_ (this thread holds it).
  keeper_ = true;
  ++workers_;
  started->detach();
  return true;
}

void dutyLoop::work(const Context& ctx) {
  bool keeping = true;  // started as the keeper
  std::unique_lock l(mu_);
  while (!stopped_ && !ctx.Done()) {
    if (!keeping && !keeper_) {
      // Out of a duty with nobody keeping the schedule: take it back.
      keeper_ = keeping = true;
      stopStandInLocked();
    }
    const Duration now = clock_->Monotonic();
    collectLocked(now);
    if (!ready_.empty()) {
      std::shared_ptr<duty> d = std::move(ready_.front());
      ready_.pop_front();
      d->queued = false;
      d->running = true;
      if (keeping) {
        // The stand-in keeps the schedule while this thread is in the duty.
        keeper_ = keeping = false;
        coverLocked();
      }
      l.unlock();
      d->body();
      l.lock();
      d->running = false;
      // A keeper that waits meanwhile left this duty out of its limit.
      if (keeper_ && waiting_ && !d->removed && (!waitLimit_ || d->due < *waitLimit_)) kick_.try_send({});
      if (d->again) {
        d->again = false;
        // This thread takes it on itself at its next turn.
        if (!d->removed && !stopped_ && !d->queued) {
          d->queued = true;
          ready_.push_back(d);
        }
      }
      continue;
    }
    // Another thread keeps the schedule, or there is none to keep.
    if (!keeping || duties_.empty()) break;
    waiting_ = true;
    waitLimit_ = nextDueLocked();
    const std::optional<Duration> limit = waitLimit_;
    l.unlock();
    std::vector<SelectCase> cases;
    cases.push_back(RecvCase(kick_));
    if (limit) {
      (void)SelectFor(ctx, cases, *limit - now, *clock_);
    } else {
      (void)Select(ctx, cases);
    }
    l.lock();
    waiting_ = false;
    waitLimit_.reset();
  }
  if (keeping) {
    keeper_ = false;
    // Duties added meanwhile get a stand-in or a worker.
    coverLocked();
  }
  if (--workers_ == 0) workersDone_.notify_all();
}

void dutyLoop::Run(const Context& ctx, std::vector<SelectCase> extra) {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    running_ = true;
    runCtx_ = ctx;
    if (!keeper_) coverLocked();
  }
  while (Select(ctx, extra)) {
  }
  std::map<std::string, std::shared_ptr<duty>> left;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    running_ = false;
    ready_.clear();
    left.swap(duties_);
    for (auto& [key, d] : left) d->removed = true;
    stopStandInLocked();
  }
  std::unique_lock l(mu_);
  workersDone_.wait(l, [&] { return workers_ == 0; });
}

}  // namespace kelm::daemon
