#pragma once
// A single-use countdown latch on a mutex and a condition variable, with
// std::latch's calls. Tests use it instead of std::latch: MinGW's libstdc++
// builds std::latch on a futex-like wait that misses wake-ups under wine,
// and the waiting thread then hangs for good.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kelm::test {

// Safe for concurrent use.
class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Lowers the count by n; at zero every waiter is released.
  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard lock(mu_);
    count_ -= n;
    if (count_ <= 0) cv_.notify_all();
  }

  bool try_wait() const {
    std::lock_guard lock(mu_);
    return count_ <= 0;
  }

  // Blocks until the count reaches zero.
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }

  void arrive_and_wait(std::ptrdiff_t n = 1) {
    std::unique_lock lock(mu_);
    count_ -= n;
    if (count_ <= 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::ptrdiff_t count_;
};

}  // namespace kelm::test
