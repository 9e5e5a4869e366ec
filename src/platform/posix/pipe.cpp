/*
 * Moves bytes through close-on-exec pipes, with reads that another thread can cut short. A read
 * polls the data descriptor together with the waker's pipe, so a wake-up ends a wait that has no
 * timeout. Writes run under a mutex and report a vanished reader as an error. The data pipe is
 * blocking; only the wake pipe is non-blocking.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/process.h"

namespace kelm::platform {

void Fd::Reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<PipePair> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Wrap(ErrnoErr(errno), "pipe"));
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

Status Waker::Init() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Wrap(ErrnoErr(errno), "wake pipe"));
  read_ = Fd(fds[0]);
  write_ = Fd(fds[1]);
  return {};
}

void Waker::Wake() {
  // Only the first call writes. Nothing here drains the byte, so the read end stays readable and
  // later polls return at once too.
  if (woken_.exchange(true)) return;
  if (write_.valid()) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(write_.get(), &c, 1);
  }
}

Result<size_t> PipeReader::Read(char* buf, size_t n) {
  if (init_err_) {
    finish();
    return Fail(init_err_);
  }
  for (;;) {
    if (abandoned_.load()) {
      finish();
      return Fail(ErrPipeAbandoned());
    }
    pollfd pfds[2] = {{fd_.get(), POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
    int rc = ::poll(pfds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      finish();
      return Fail(Wrap(ErrnoErr(e), "poll"));
    }
    // Checked before the data descriptor, so abandoning wins even when bytes are ready.
    if (pfds[1].revents != 0 || abandoned_.load()) {
      finish();
      return Fail(ErrPipeAbandoned());
    }
    // Tests for any event, not just POLLIN: a hang-up without data must reach read(), which then
    // returns 0 for end of file.
    if (pfds[0].revents == 0) continue;
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int e = errno;
      finish();
      return Fail(Wrap(ErrnoErr(e), "read"));
    }
    if (got == 0) finish();
    return static_cast<size_t>(got);
  }
}

bool IsBrokenPipe(const Error& err) {
  if (Is(err, ErrClosedPipe())) return true;
  const auto* e = As<ErrnoError>(err);
  return e && e->code() == EPIPE;
}

// Writes with SIGPIPE blocked in this thread so a vanished reader surfaces
// as EPIPE rather than killing the process; a SIGPIPE raised by this write
// is consumed before the mask is restored.
Status PipeWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return Fail(ErrClosedPipe());
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  Status result;
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      // A SIGPIPE that was already pending is left for its owner; standard signals don't queue, so
      // ours merged into it.
      if (e == EPIPE && !was_pending) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      result = Fail(Wrap(ErrnoErr(e), "write"));
      break;
    }
    // A write may be partial: if 4 of 10 bytes went out, the next round sends the last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

}  // namespace kelm::platform
