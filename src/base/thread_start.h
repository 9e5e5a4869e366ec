#pragma once
// Making a thread as a value: a thread the system cannot make (a task limit,
// RLIMIT_NPROC, the address space) is an error of the one caller that asked
// for it, never an exception that ends the process.
//
// Every thread of the program is made here (scripts/check_thread_starts.py
// keeps it so): a refusal is then always a value its caller handles, and a
// test can refuse threads to the whole program at once (ScopedThreadLimit).
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/error.h"

namespace kelm {

// Starts fn on a new thread and hands it to the caller, who joins or
// detaches it. Fails with "start thread: …" when the thread cannot be made
// (or a ScopedThreadLimit refuses it); fn then never runs and is destroyed
// before this returns. Safe for concurrent use.
Result<std::thread> StartThread(std::function<void()> fn);

// How a component makes its threads. Production code passes StartThread;
// tests hand in a starter that refuses, to show what a refused start leaves.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> fn)>;

// Tests only: while one lives, StartThread makes at most `allowed` more
// threads and refuses every other start the way a used-up task limit does
// ("start thread: Resource temporarily unavailable"). At most one lives at a
// time. Allow and Refused are safe for concurrent use.
class ScopedThreadLimit {
 public:
  explicit ScopedThreadLimit(std::int64_t allowed);
  ~ScopedThreadLimit();
  ScopedThreadLimit(const ScopedThreadLimit&) = delete;
  ScopedThreadLimit& operator=(const ScopedThreadLimit&) = delete;

  // Lets `more` further starts through (a negative count takes them back).
  void Allow(std::int64_t more);
  // Starts refused since this limit began.
  std::int64_t Refused() const;
};

}  // namespace kelm
