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
  // Whoever watches the schedule learns of the new due time: the waiting
  // Run thread (its limit may be later), else the stand-in.
  if (waiting_) {
    if (!waitLimit_ || d->due < *waitLimit_) kick_.try_send({});
  } else if (inDuty_) {
    coverLocked();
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

std::optional<Duration> dutyLoop::nextDueLocked(const duty* except) const {
  std::optional<Duration> next;
  for (const auto& [key, d] : duties_) {
    if (d.get() != except && (!next || d->due < *next)) next = d->due;
  }
  return next;
}

void dutyLoop::coverLocked() {
  const Duration now = clock_->Monotonic();
  collectLocked(now);
  if (!ready_.empty()) spawnHelperLocked();
  // The duty this thread runs needs no stand-in: when it falls due
  // meanwhile, the thread finds it so on its way out. After now: collect
  // moved every due time past it.
  const std::optional<Duration> next = nextDueLocked(current_);
  if (!next) {
    if (standIn_) standIn_->Stop();
    return;
  }
  if (standIn_) {
    standIn_->Reset(*next - now);
    return;
  }
  std::weak_ptr<dutyLoop> self = weak_from_this();
  standIn_ = clock_->AfterFunc(*next - now, [self] {
    if (auto loop = self.lock()) loop->standInFired();
  });
}

void dutyLoop::standInFired() {
  std::lock_guard l(mu_);
  // Out of its duty, Run's thread keeps the schedule itself.
  if (stopped_ || !inDuty_) return;
  coverLocked();
}

void dutyLoop::spawnHelperLocked() {
  if (!running_ || ready_.size() <= takers_) return;
  // Every runner is busy: the ready duties get a thread for as long as
  // there is work. Without one they wait for a runner to come free.
  try {
    ++helpers_;
    ++takers_;
    std::thread([self = shared_from_this()] {
      self->drain(nullptr);
      std::lock_guard l(self->mu_);
      if (--self->helpers_ == 0) self->runnersDone_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    --helpers_;
    --takers_;
  }
}

void dutyLoop::drain(const Context* runCtx) {
  const bool loopThread = runCtx != nullptr;
  for (;;) {
    std::shared_ptr<duty> d;
    {
      std::lock_guard l(mu_);
      if (loopThread) collectLocked(clock_->Monotonic());
      if (stopped_ || ready_.empty() || (loopThread && runCtx->Done())) {
        if (loopThread) {
          inDuty_ = false;
          current_ = nullptr;
          if (standIn_) standIn_->Stop();
        } else {
          --takers_;
        }
        return;
      }
      d = std::move(ready_.front());
      ready_.pop_front();
      d->queued = false;
      d->running = true;
      if (loopThread) {
        inDuty_ = true;
        current_ = d.get();
        coverLocked();
      } else {
        --takers_;
      }
    }
    d->body();
    std::lock_guard l(mu_);
    d->running = false;
    if (!loopThread) ++takers_;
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
  for (;;) {
    drain(&ctx);
    if (ctx.Done()) break;
    std::optional<Duration> left;
    {
      std::lock_guard l(mu_);
      const Duration now = clock_->Monotonic();
      collectLocked(now);
      if (!ready_.empty()) continue;
      waiting_ = true;
      waitLimit_ = nextDueLocked(nullptr);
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
  std::shared_ptr<Timer> standIn;
  {
    std::unique_lock l(mu_);
    stopped_ = true;
    running_ = false;
    ready_.clear();
    left.swap(duties_);
    for (auto& [key, d] : left) d->removed = true;
    standIn = standIn_;
  }
  if (standIn) standIn->Stop();
  std::unique_lock l(mu_);
  runnersDone_.wait(l, [&] { return helpers_ == 0; });
}

}  // namespace kelm::daemon
