#include "daemon/workers/duty_loop.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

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
  // A Run thread waiting for a later time learns of the new due time; one
  // not waiting looks at every due time before it waits again.
  if (waiting_ && (!waitLimit_ || d->due < *waitLimit_)) kick_.try_send({});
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
  // A wait aimed at its due time ends early and finds nothing.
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
    if (!next || d->due < *next) next = d->due;
  }
  return next;
}

void dutyLoop::spawnRunnersLocked() {
  // Every ready duty gets a runner of its own unless one is about to come
  // free for it, so a slow duty never delays the others.
  while (running_ && ready_.size() > takers_) {
    try {
      ++runners_;
      ++takers_;
      std::thread([self = shared_from_this()] {
        self->drain();
        std::lock_guard l(self->mu_);
        if (--self->runners_ == 0) self->runnersDone_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // Out of threads: the ready duties wait for a runner to come free, or
      // for the next due time to try again.
      --runners_;
      --takers_;
      return;
    }
  }
}

void dutyLoop::drain() {
  for (;;) {
    std::shared_ptr<duty> d;
    {
      std::lock_guard l(mu_);
      --takers_;
      if (stopped_ || ready_.empty()) return;
      d = std::move(ready_.front());
      ready_.pop_front();
      d->queued = false;
      d->running = true;
    }
    d->body();
    std::lock_guard l(mu_);
    d->running = false;
    ++takers_;
    if (d->again) {
      d->again = false;
      // This runner takes it on itself at its next turn.
      if (!d->removed && !stopped_ && !d->queued) {
        d->queued = true;
        ready_.push_back(d);
      }
    }
  }
}

void dutyLoop::Run(const Context& ctx, std::vector<SelectCase> extra) {
  extra.push_back(RecvCase(kick_));
  {
    std::lock_guard l(mu_);
    running_ = true;
  }
  while (!ctx.Done()) {
    std::optional<Duration> left;
    {
      std::lock_guard l(mu_);
      const Duration now = clock_->Monotonic();
      collectLocked(now);
      spawnRunnersLocked();
      waiting_ = true;
      // After now: collect moved every due time past it.
      waitLimit_ = nextDueLocked();
      if (waitLimit_) left = *waitLimit_ - now;
    }
    bool go;
    if (left) {
      go = SelectFor(ctx, extra, *left, *clock_).has_value();
    } else {
      go = Select(ctx, extra).has_value();
    }
    {
      std::lock_guard l(mu_);
      waiting_ = false;
      waitLimit_.reset();
    }
    if (!go) break;
  }
  std::map<std::string, std::shared_ptr<duty>> left;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    running_ = false;
    ready_.clear();
    left.swap(duties_);
    for (auto& [key, d] : left) d->removed = true;
  }
  std::unique_lock l(mu_);
  runnersDone_.wait(l, [&] { return runners_ == 0; });
}

}  // namespace kelm::daemon
