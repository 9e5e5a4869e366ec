#pragma once
// Pipes between this process and its children. Every descriptor is opened
// close-on-exec so a child only ever receives the ends it was handed
// explicitly. The read end can be abandoned from another thread: close() does
// not wake a read() that is already blocked, so readers poll on the pipe and
// on a private wake pipe.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kelm::platform {

// An owned file descriptor (a HANDLE value on Windows).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_ = -1;
};

struct PipePair {
  Fd read;
  Fd write;
};

// A new pipe with both ends close-on-exec.
Result<PipePair> MakePipe();

// Returned by PipeReader::Read once the reader was abandoned.
const Error& ErrPipeAbandoned();

// Returned by PipeWriter::Write once the writer was closed ("write to closed
// pipe").
const Error& ErrClosedPipe();
// True when err is, or wraps, ErrClosedPipe or the system's broken-pipe error
// (the reading end went away: EPIPE; ERROR_BROKEN_PIPE or ERROR_NO_DATA on
// Windows).
bool IsBrokenPipe(const Error& err);

// A private pipe whose only use is to wake a thread blocked in poll().
class Waker {
 public:
  Status Init();
  void Wake();
  int fd() const { return read_.get(); }

 private:
  Fd read_, write_;
  std::atomic<bool> woken_{false};
};

// The read end of a pipe whose blocked reads can be cut short.
class PipeReader {
 public:
  explicit PipeReader(Fd fd);
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  // Blocks until data, end of file (0) or Abandon. After Abandon every call
  // fails with ErrPipeAbandoned.
  Result<size_t> Read(char* buf, size_t n);
  // Wakes any blocked Read, makes later ones fail and marks the reader
  // finished at once, whether or not a Read is in progress. Safe from any
  // thread, idempotent.
  void Abandon();
  // Abandons the reader and closes the descriptor, so a child that still
  // writes sees a broken pipe instead of blocking on a full one. Call it
  // only when no Read is in progress (from the reading thread after its
  // last Read); Abandon is the call for other threads.
  void Close();
  bool abandoned() const { return abandoned_.load(); }
  // True once a Read reported end of file or an error, or after Abandon.
  bool finished() const { return finished_.load(); }
  // Called once when the reader finishes: from the reading thread, or from
  // the thread that abandons it. Must not call back into this reader.
  void OnFinished(std::function<void()> cb);

 private:
  void finish();

  Fd fd_;
  Waker waker_;
  Error init_err_;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> finished_{false};
  std::mutex cb_mu_;
  std::function<void()> on_finished_;
};

// The write end of a pipe into a child (its standard input).
class PipeWriter {
 public:
  explicit PipeWriter(Fd fd) : fd_(std::move(fd)) {}
  // Writes all of data; a child that has closed its end gives an error, not
  // a signal.
  Status Write(std::string_view data);
  // Closes the end so the child sees end of file. Idempotent.
  void Close();

 private:
  std::mutex mu_;
  Fd fd_;
};

}  // namespace kelm::platform
