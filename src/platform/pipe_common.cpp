// The pipe logic that is the same on every system: the reader's
// finished/abandoned bookkeeping. The system halves (posix/, windows/) make
// pipes and wakers and do the reading and writing.
#include <functional>
#include <mutex>

#include "platform/pipe.h"

namespace kelm::platform {

const Error& ErrPipeAbandoned() {
  static const Error e = Error::New("read from abandoned pipe");
  return e;
}

const Error& ErrClosedPipe() {
  static const Error e = Error::New("write to closed pipe");
  return e;
}

PipeReader::PipeReader(Fd fd) : fd_(std::move(fd)) {
  if (auto st = waker_.Init(); !st) init_err_ = st.error();
}

PipeReader::~PipeReader() = default;

void PipeReader::OnFinished(std::function<void()> cb) {
  bool call_now = false;
  {
    std::lock_guard lock(cb_mu_);
    if (finished_.load()) {
      call_now = true;
    } else {
      on_finished_ = std::move(cb);
    }
  }
  if (call_now && cb) cb();
}

void PipeReader::finish() {
  std::function<void()> cb;
  {
    std::lock_guard lock(cb_mu_);
    if (finished_.exchange(true)) return;
    cb = std::move(on_finished_);
  }
  if (cb) cb();
}

void PipeReader::Abandon() {
  abandoned_.store(true);
  waker_.Wake();
  // Nothing more will be delivered, whether or not a reader is waiting now:
  // a pipe nobody reads any more must not hold up whoever waits for it.
  finish();
}

void PipeReader::Close() {
  Abandon();
  finish();
  fd_.Reset();
}

void PipeWriter::Close() {
  std::lock_guard lock(mu_);
  fd_.Reset();
}

}  // namespace kelm::platform
