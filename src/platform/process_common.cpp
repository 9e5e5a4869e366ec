// The Cmd logic that is the same on every system: pipes handed to the
// caller, output copying, the wait for I/O, cancellation and Wait's
// bookkeeping. The system halves (posix/, windows/) start, reap and kill.
#include <memory>

#include "platform/process.h"
#include "platform/process_state.h"

namespace kelm::platform {

// ---- errors ---------------------------------------------------------------

Error ErrnoErr(int code) { return Error::Make<ErrnoError>(code); }

std::string LookupError::Message() const { return fmt::format("exec: \"{}\": {}", name_, cause_.Message()); }

const Error& ErrWaitDelay() {
  static const Error e = Error::New("exec: WaitDelay expired before I/O complete");
  return e;
}
const Error& ErrProcessDone() {
  static const Error e = Error::New("os: process already finished");
  return e;
}

// ---- command ------------------------------------------------------------------

void CopyOutput(PipeReader& r, Writer& w) {
  char buf[32 * 1024];
  bool write_failed = false;
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) return;
    // A failing writer must not stall the child on a full pipe: keep
    // draining and drop what cannot be written.
    if (!write_failed && !w.Write(std::string_view(buf, *n))) write_failed = true;
  }
}

std::unique_ptr<Cmd> Cmd::CommandContext(const Context& ctx, std::string name, std::vector<std::string> args) {
  auto c = Command(std::move(name), std::move(args));
  c->ctx_ = ctx;
  return c;
}

Cmd::~Cmd() {
  ctx_reg_.Stop();
  if (started() && !waited_) {
    // Never leave a zombie or a copier thread pointing at this object.
    (void)Kill();
    (void)Wait();
  }
  if (killer_) killer_->Stop();
  for (auto& c : copiers_) {
    if (c->thread.joinable()) c->thread.join();
  }
}

bool Cmd::exited() const {
  std::lock_guard lock(st_->mu);
  return st_->reaped;
}

Result<std::shared_ptr<PipeReader>> Cmd::StdoutPipe() {
  if (started()) return Fail(Error::New("exec: StdoutPipe after process started"));
  if (Stdout || user_stdout_) return Fail(Error::New("exec: Stdout already set"));
  auto p = MakePipe();
  if (!p) return Fail(p.error());
  user_stdout_child_ = std::move(p->write);
  user_stdout_ = std::make_shared<PipeReader>(std::move(p->read));
  return user_stdout_;
}

Result<std::shared_ptr<PipeReader>> Cmd::StderrPipe() {
  if (started()) return Fail(Error::New("exec: StderrPipe after process started"));
  if (Stderr || user_stderr_) return Fail(Error::New("exec: Stderr already set"));
  auto p = MakePipe();
  if (!p) return Fail(p.error());
  user_stderr_child_ = std::move(p->write);
  user_stderr_ = std::make_shared<PipeReader>(std::move(p->read));
  return user_stderr_;
}

Result<std::shared_ptr<PipeWriter>> Cmd::StdinPipe() {
  if (started()) return Fail(Error::New("exec: StdinPipe after process started"));
  if (StdinData || user_stdin_) return Fail(Error::New("exec: Stdin already set"));
  auto p = MakePipe();
  if (!p) return Fail(p.error());
  user_stdin_child_ = std::move(p->read);
  user_stdin_ = std::make_shared<PipeWriter>(std::move(p->write));
  return user_stdin_;
}

void Cmd::watchReader(const std::shared_ptr<PipeReader>& r) {
  {
    std::lock_guard lock(st_->mu);
    ++st_->open_readers;
  }
  std::weak_ptr<State> weak = st_;
  r->OnFinished([weak] {
    if (auto st = weak.lock()) {
      std::lock_guard lock(st->mu);
      --st->open_readers;
      st->cv.notify_all();
    }
  });
}

Error Cmd::cleanupAfterFailedStart(Error err) {
  copiers_.clear();
  if (user_stdout_) user_stdout_->Abandon();
  if (user_stderr_) user_stderr_->Abandon();
  if (user_stdin_) user_stdin_->Close();
  return err;
}

void Cmd::finishIO() {
  if (WaitDelay > Duration::zero()) {
    Clock& clk = clock ? *clock : RealClock();
    std::weak_ptr<State> weak = st_;
    auto timer = clk.AfterFunc(WaitDelay, [weak] {
      if (auto st = weak.lock()) {
        std::lock_guard lock(st->mu);
        st->delay_expired = true;
        st->cv.notify_all();
      }
    });
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->open_readers == 0 || st_->delay_expired; });
    lock.unlock();
    timer->Stop();
    return;
  }
  // Without a bound only our own copiers are waited for; pipes the caller
  // reads are theirs to drain.
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] {
    for (auto& c : copiers_) {
      if (c->reader && !c->reader->finished()) return false;
    }
    return true;
  });
}

Status Cmd::Wait() {
  if (!started()) return Fail(Error::New("exec: not started"));
  if (waited_) return Fail(Error::New("exec: Wait was already called"));
  waited_ = true;
  reap();
  ctx_reg_.Stop();
  std::shared_ptr<Timer> killer;
  {
    std::lock_guard lock(st_->mu);
    killer = killer_;
  }
  if (killer) killer->Stop();
  finishIO();
  bool cut = false;
  for (auto& c : copiers_) {
    if (c->reader && !c->reader->finished()) {
      c->reader->Abandon();
      cut = true;
    }
    if (c->is_stdin) c->stdin_waker.Wake();
  }
  if (WaitDelay > Duration::zero()) {
    if (user_stdout_ && !user_stdout_->finished()) user_stdout_->Abandon();
    if (user_stderr_ && !user_stderr_->finished()) user_stderr_->Abandon();
  }
  for (auto& c : copiers_) {
    if (c->is_stdin) stopFeeder(*c);
    if (c->thread.joinable()) c->thread.join();
  }
  if (user_stdin_) user_stdin_->Close();

  std::lock_guard lock(st_->mu);
  if (auto st = exitStatus(); !st) return st;
  if (st_->interrupt_err) return Fail(st_->interrupt_err);
  if (cut) return Fail(ErrWaitDelay());
  return {};
}

Status Cmd::Run() {
  if (auto st = Start(); !st) return st;
  return Wait();
}

void Cmd::Interrupt(Error cause) {
  if (!started()) return;
  {
    std::lock_guard lock(st_->mu);
    if (st_->reaped || st_->interrupted) return;
    st_->interrupted = true;
  }
  Error hook_err = Cancel ? Cancel() : Error();
  {
    std::lock_guard lock(st_->mu);
    if (!hook_err) {
      st_->interrupt_err = cause;
    } else if (!Is(hook_err, ErrProcessDone())) {
      st_->interrupt_err = Wrap(hook_err, "exec: canceling Cmd");
    }
  }
  if (WaitDelay > Duration::zero()) {
    // A cancel hook that did not end the child is followed by a kill.
    Clock& clk = clock ? *clock : RealClock();
    std::weak_ptr<State> weak = st_;
    pid_t pid = pid_;
    auto timer = clk.AfterFunc(WaitDelay, [weak, pid] {
      if (auto st = weak.lock()) {
        std::lock_guard lock(st->mu);
        if (!st->reaped) forceKill(*st, pid);
      }
    });
    std::lock_guard lock(st_->mu);
    killer_ = std::move(timer);
  }
}

Status Cmd::Kill() { return Signal(SIGKILL); }

}  // namespace kelm::platform
