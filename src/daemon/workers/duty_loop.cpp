#include "daemon/workers/duty_loop.h"

#include <system_error>
#include <thread>
#include <utility>

namespace kelm::daemon {

void dutyLoop::Add(const std::string& key, Duration first, Duration period, std::function<void()> body) {
  Remove(key);
  auto d = std::make_shared<duty>();
  d->key = key;
  d->period = period;
  d->body = std::move(body);
  std::lock_guard l(mu_);
  if (stopped_) return;
  duties_[key] = d;
  // The timer holds the duty weakly: a removed duty and its timer go
  // together. A due time not in the future is served at the next turn
  // rather than inside AfterFunc, which would run fire on this thread
  // before the timer is stored.
  std::weak_ptr<dutyLoop> self = weak_from_this();
  std::weak_ptr<duty> weak = d;
  d->timer = clock_->AfterFunc(first > Duration::zero() ? first : period, [self, weak] {
    auto loop = self.lock();
    auto dd = weak.lock();
    if (loop && dd) loop->fire(dd);
  });
  if (first <= Duration::zero()) enqueueLocked(d, true);
}

void dutyLoop::Remove(const std::string& key) {
  std::shared_ptr<duty> d;
  {
    std::lock_guard l(mu_);
    auto it = duties_.find(key);
    if (it == duties_.end()) return;
    d = std::move(it->second);
    duties_.erase(it);
    d->removed = true;
    if (d->queued) {
      std::erase(ready_, d);
      d->queued = false;
    }
  }
  d->timer->Stop();
}

size_t dutyLoop::size() const {
  std::lock_guard l(mu_);
  return duties_.size();
}

void dutyLoop::fire(const std::shared_ptr<duty>& d) {
  std::lock_guard l(mu_);
  if (d->removed || stopped_) return;
  d->timer->Reset(d->period);
  enqueueLocked(d, true);
}

void dutyLoop::enqueueLocked(const std::shared_ptr<duty>& d, bool wake) {
  if (d->running) {
    d->again = true;
    return;
  }
  if (d->queued) return;
  d->queued = true;
  ready_.push_back(d);
  if (!wake) return;
  if (waiting_) {
    kick_.try_send({});
    return;
  }
  // Before Run starts, Run itself takes the list on.
  if (!running_) return;
  // Every runner is busy: this duty gets a thread for as long as there is
  // work. Without one it waits for a runner to come free.
  try {
    ++helpers_;
    std::thread([self = shared_from_this()] {
      self->drain();
      std::lock_guard l(self->mu_);
      if (--self->helpers_ == 0) self->runnersDone_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    --helpers_;
  }
}

void dutyLoop::drain() {
  for (;;) {
    std::shared_ptr<duty> d;
    {
      std::lock_guard l(mu_);
      if (stopped_ || ready_.empty()) return;
      d = std::move(ready_.front());
      ready_.pop_front();
      d->queued = false;
      d->running = true;
    }
    d->body();
    std::lock_guard l(mu_);
    d->running = false;
    if (d->again) {
      d->again = false;
      // This runner takes it on itself at its next turn.
      if (!d->removed && !stopped_) enqueueLocked(d, false);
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
    bool idle;
    {
      std::lock_guard l(mu_);
      idle = waiting_ = ready_.empty();
    }
    bool go = true;
    if (idle) go = Select(ctx, extra).has_value();
    {
      std::lock_guard l(mu_);
      waiting_ = false;
    }
    if (!go || ctx.Done()) break;
    drain();
  }
  std::map<std::string, std::shared_ptr<duty>> left;
  {
    std::unique_lock l(mu_);
    stopped_ = true;
    running_ = false;
    ready_.clear();
    left.swap(duties_);
    for (auto& [key, d] : left) d->removed = true;
  }
  for (auto& [key, d] : left) d->timer->Stop();
  std::unique_lock l(mu_);
  runnersDone_.wait(l, [&] { return helpers_ == 0; });
}

}  // namespace kelm::daemon
