#pragma once
// Small checks that tests of real daemon processes share: whole files as
// text, loopback ports, and waiting for a condition with a limit.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace kelm::test {

// The file's bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The absolute path of the running test program, for tests that start it
// again or find programs built beside it.
std::string TestProgramPath();

// Empty when git is found on PATH; else why a test that runs git cannot
// run here (the cross build's tests run under wine, whose prefix has no
// git.exe). A test that needs git skips with this reason.
std::string NoGitReason();

// True when a loopback listener could bind port now.
bool LoopbackPortFree(int port);
// True when something accepts connections on the loopback port.
bool LoopbackPortAccepts(int port);

// The descriptors process pid holds open now (Linux, from /proc); -1 when
// they cannot be counted (another system, or no such process).
int OpenDescriptors(long pid);

// The address sanitizer's runtime (with its undefined-behaviour checks)
// tells whether a pointer's memory is readable by writing it to a pipe it
// opens. In a process with no descriptors left that pipe cannot open, so the
// runtime reports sound objects as bad ones: a test that exhausts descriptors
// cannot run under it.
inline constexpr bool kSanitizerNeedsDescriptors =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// This process's soft limit on open files (RLIMIT_NOFILE) changed for as
// long as the object lives, then put back. POSIX only: on Windows ok() is
// false and nothing changes.
class ScopedOpenFilesLimit {
 public:
  // Sets the soft limit to limit (no higher than the hard limit allows).
  explicit ScopedOpenFilesLimit(long limit);
  // Lowers the soft limit to the lowest descriptor number not in use, so
  // that nothing more can be opened (EMFILE) until the object is dropped.
  static std::unique_ptr<ScopedOpenFilesLimit> Exhausted();
  ~ScopedOpenFilesLimit();
  ScopedOpenFilesLimit(const ScopedOpenFilesLimit&) = delete;
  ScopedOpenFilesLimit& operator=(const ScopedOpenFilesLimit&) = delete;

  // The limit was set as asked.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool changed_ = false;
  unsigned long long saved_ = 0;
};

// This process's soft limit on the size of the files it writes
// (RLIMIT_FSIZE) set for as long as the object lives, with SIGXFSZ ignored,
// then both put back: a write that would pass the limit gets in only up to
// it and the next one fails (EFBIG), as on a disk that just filled up.
// POSIX only: on Windows ok() is false and nothing changes.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(unsigned long long bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  unsigned long long saved_ = 0;
  void (*savedHandler_)(int) = nullptr;
};

// A loopback port on which nothing listens now: bound, then closed again.
int DeadLoopbackPort();

// A loopback listener whose connections the system completes but nobody
// ever reads from or writes to (a server that hangs).
class SilentLoopbackListener {
 public:
  SilentLoopbackListener();
  ~SilentLoopbackListener();
  SilentLoopbackListener(const SilentLoopbackListener&) = delete;
  SilentLoopbackListener& operator=(const SilentLoopbackListener&) = delete;
  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The limit a test puts on a wait for an event that must come: only a guard
// against a hang, so generous enough for a loaded machine or wine, where a
// program start alone can take seconds. A test must pass however much of it
// the wait uses.
inline constexpr std::chrono::seconds kHangGuard{30};

// Polls cond every 10 ms until it holds or limit passes; its last answer.
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = kHangGuard) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace kelm::test
