#include "base/thread_start.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace kelm {

namespace {

// The test limit: off unless a ScopedThreadLimit lives, so a normal start
// pays one relaxed load.
std::atomic<bool> g_limited{false};
std::atomic<std::int64_t> g_left{0};
std::atomic<std::int64_t> g_refused{0};

// True when the test limit lets this start through.
bool takeFromLimit() {
  if (!g_limited.load(std::memory_order_acquire)) return true;
  std::int64_t left = g_left.load();
  while (left > 0) {
    if (g_left.compare_exchange_weak(left, left - 1)) return true;
  }
  g_refused.fetch_add(1);
  return false;
}

}  // namespace

Result<std::thread> StartThread(std::function<void()> fn) {
  try {
    if (!takeFromLimit()) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(Errorf("start thread: {}", e.code().message()));
  } catch (const std::bad_alloc&) {
    return Fail(Errorf("start thread: out of memory"));
  }
}

ScopedThreadLimit::ScopedThreadLimit(std::int64_t allowed) {
  g_left.store(allowed);
  g_refused.store(0);
  g_limited.store(true, std::memory_order_release);
}

ScopedThreadLimit::~ScopedThreadLimit() { g_limited.store(false, std::memory_order_release); }

void ScopedThreadLimit::Allow(std::int64_t more) { g_left.fetch_add(more); }

std::int64_t ScopedThreadLimit::Refused() const { return g_refused.load(); }

}  // namespace kelm
