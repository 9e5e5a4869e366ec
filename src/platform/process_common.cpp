// The Cmd logic that is the same on every system: pipes handed to the
// caller, output copying, the wait for I/O, cancellation and Wait's
// bookkeeping. The system halves (posix/, windows/) start, reap and kill.
#include <memory>

#include "base/thread_start.h"
#include "platform/process.h"
#include "platform/process_state.h"

namespace kelm::platform {

// ---- errors ---------------------------------------------------------------

Error ErrnoErr(int code) { return Error::Make<ErrnoError>(code); }

std::string LookupError::Message() const { return fmt::format("exec: \"{}\": {}", name_, cause_.Message()); }

// The error is built on the first call and the same object is returned from then on, so callers
// can match a Wait result against it with Is().
const Error& ErrWaitDelay() {
  static const Error e = Error::New("exec: WaitDelay expired before I/O complete");
  return e;
}
// Interrupt treats a Cancel result that matches this error as neither success nor failure:
// interrupt_err stays unset and Wait goes by the exit status.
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
    // A read error and end of file both end the copy, and neither is reported to the caller.
    if (!n || *n == 0) return;
    // A failing writer must not stall the child on a full pipe: keep
    // draining and drop what cannot be written.
    if (!write_failed && !w.Write(std::string_view(buf, *n))) write_failed = true;
  }
}

// Args[0] keeps the name exactly as given, while Path gets the lookup result. A failed lookup
// still yields a Cmd, with the error kept in LookupErr.
std::unique_ptr<Cmd> Cmd::Command(std::string name, std::vector<std::string> args) {
  std::unique_ptr<Cmd> c(new Cmd());
  c->st_ = std::make_shared<State>();
  c->Args.reserve(args.size() + 1);
  c->Args.push_back(name);
  for (auto& a : args) c->Args.push_back(std::move(a));
  if (LookedUpByCommand(name)) {
    auto found = LookPath(name);
    if (found) {
      c->Path = *found;
    } else {
      c->Path = name;
      c->LookupErr = found.error();
    }
  } else {
    c->Path = std::move(name);
  }
  // The raw pointer holds because the Cmd lives on the heap, so its address stays the same when
  // the unique_ptr is moved. A copy of Cancel must not be called after the Cmd is gone.
  Cmd* self = c.get();
  c->Cancel = [self]() -> Error {
    auto st = self->Kill();
    return st ? Error() : st.error();
  };
  return c;
}

std::unique_ptr<Cmd> Cmd::CommandContext(const Context& ctx, std::string name, std::vector<std::string> args) {
  auto c = Command(std::move(name), std::move(args));
  c->ctx_ = ctx;
  return c;
}

Cmd::~Cmd() {
  // The context callback captures this, so it is deregistered before anything else is torn down.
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

// The read end is shared between the caller and the Cmd, which needs it to abandon the pipe later.
// The child's write end waits in user_stdout_child_ until setupIO moves it out.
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

// Wait closes this writer only after reap(), so a child that reads to end of file needs the caller
// to close it earlier.
Result<std::shared_ptr<PipeWriter>> Cmd::StdinPipe() {
  if (started()) return Fail(Error::New("exec: StdinPipe after process started"));
  if (StdinData || user_stdin_) return Fail(Error::New("exec: Stdin already set"));
  auto p = MakePipe();
  if (!p) return Fail(p.error());
  user_stdin_child_ = std::move(p->read);
  user_stdin_ = std::make_shared<PipeWriter>(std::move(p->write));
  return user_stdin_;
}

// The reader is counted before the callback is registered, so a reader that finishes at once
// cannot take open_readers below zero. The callback holds the State weakly and does not touch the
// Cmd, which may be gone by then.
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

// Fills child_ends in the order stdin, stdout, stderr. Each stream takes the caller's pipe first,
// then the configured data or Writer, then the null device. On failure, copiers made so far stay
// in copiers_ for cleanupAfterFailedStart to drop.
Status Cmd::setupIO(std::vector<Fd>& child_ends) {
  child_ends.clear();
  child_ends.resize(3);
  // The child gets the write end of a pipe whose read end a copier drains
  // into w.
  auto copyTo = [this](const std::shared_ptr<Writer>& w, Fd& child_end) -> Status {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    auto c = std::make_unique<Copier>();
    c->reader = std::make_shared<PipeReader>(std::move(p->read));
    c->writer = w;
    child_end = std::move(p->write);
    copiers_.push_back(std::move(c));
    return {};
  };
  auto null = [](bool write, Fd& child_end) -> Status {
    auto n = OpenNullDevice(write);
    if (!n) return Fail(n.error());
    child_end = std::move(*n);
    return {};
  };
  // Standard input.
  if (user_stdin_) {
    child_ends[0] = std::move(user_stdin_child_);
  } else if (StdinData) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    auto c = std::make_unique<Copier>();
    c->is_stdin = true;
    PrepareStdinFeed(p->write);
    c->stdin_fd = std::move(p->write);
    c->stdin_data = *StdinData;
    if (auto st = c->stdin_waker.Init(); !st) return st;
    child_ends[0] = std::move(p->read);
    copiers_.push_back(std::move(c));
  } else if (auto st = null(false, child_ends[0]); !st) {
    return st;
  }
  // Standard output.
  if (user_stdout_) {
    child_ends[1] = std::move(user_stdout_child_);
  } else if (auto st = Stdout ? copyTo(Stdout, child_ends[1]) : null(true, child_ends[1]); !st) {
    return st;
  }
  // Standard error; the same Writer as standard output shares its pipe so
  // the two streams keep their relative order.
  if (user_stderr_) {
    child_ends[2] = std::move(user_stderr_child_);
  } else if (Stderr && Stderr == Stdout && !user_stdout_) {
    // Standard output must already be set up here, since its end is duplicated. One copier then
    // serves both streams, so the shared Writer is not called from two threads.
    auto d = DupFd(child_ends[1]);
    if (!d) return Fail(d.error());
    child_ends[2] = std::move(*d);
  } else if (auto st = Stderr ? copyTo(Stderr, child_ends[2]) : null(true, child_ends[2]); !st) {
    return st;
  }
  return {};
}

// Copier threads must be joined before this runs, because they use the Copier objects that clear()
// destroys. The error comes back unchanged so that a caller can return it directly.
Error Cmd::cleanupAfterFailedStart(Error err) {
  copiers_.clear();
  if (user_stdout_) user_stdout_->Abandon();
  if (user_stderr_) user_stderr_->Abandon();
  if (user_stdin_) user_stdin_->Close();
  return err;
}

Error Cmd::abortStartedChild(Error err) {
  ctx_reg_.Stop();
  {
    // The tree is held until reap() has returned, and is released before the threads are joined.
    std::unique_ptr<OwnedTree> tree = killAfterFailedStart();
    reap();
  }
  // The threads already made end at the closed (or abandoned) pipes.
  for (auto& c : copiers_) {
    if (c->reader) c->reader->Abandon();
    if (c->is_stdin) {
      c->stdin_waker.Wake();
      stopFeeder(*c);
    }
    if (c->thread.joinable()) c->thread.join();
  }
  // As before the spawn: Wait says "not started", and the tree's record
  // and cgroup go with their last holder.
  pid_ = -1;
  // Late callbacks from the aborted start hold weak references to the old State, so they cannot
  // disturb the counts or flags of the new one.
  st_ = std::make_shared<State>();
  tree_record_.reset();
  tree_cgroup_.reset();
  return cleanupAfterFailedStart(std::move(err));
}

// A failure part way leaves earlier threads running and the context callback registered;
// abortStartedChild undoes both.
Status Cmd::startCopiers() {
  Context ctx = ctx_;
  ctx_reg_ = ctx_.OnDone([this, ctx] { Interrupt(ctx.Err()); });

  if (user_stdout_) watchReader(user_stdout_);
  if (user_stderr_) watchReader(user_stderr_);
  for (auto& c : copiers_) {
    if (c->is_stdin) {
      if (auto st = startFeeder(*c); !st) return st;
    } else {
      watchReader(c->reader);
      // The vector holds unique_ptrs, so this address stays valid even if the vector reallocates.
      // The thread must be joined before its Copier is destroyed.
      Copier* cp = c.get();
      auto t = StartThread([cp] { CopyOutput(*cp->reader, *cp->writer); });
      if (!t) return Fail(t.error());
      cp->thread = std::move(*t);
    }
  }
  return {};
}

// With a WaitDelay, this waits for all watched readers, the caller's included, or for the timer.
// If a grandchild keeps the output open and WaitDelay is 300ms, the timer sets delay_expired after
// 300ms and Wait then abandons the unfinished reader.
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
    // The mutex is released before Stop because the timer callback takes the same one.
    lock.unlock();
    timer->Stop();
    return;
  }
  // Without a bound only our own copiers are waited for; pipes the caller
  // reads are theirs to drain.
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] {
    for (auto& c : copiers_) {
      // The stdin feeder has no reader and is skipped here; Wait wakes and stops it afterwards.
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
  // The context callback stays registered during reap(), so a cancellation can still end a child
  // that is being waited for.
  ctx_reg_.Stop();
  std::shared_ptr<Timer> killer;
  {
    std::lock_guard lock(st_->mu);
    killer = killer_;
  }
  if (killer) killer->Stop();
  finishIO();
  // Only a copier's reader that had to be abandoned sets this. Cutting off a pipe the caller reads
  // does not turn the result into ErrWaitDelay.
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
  // The first failure in this order wins: exit status, interruption, cut output. If exitStatus()
  // fails for a child whose output was also cut, the caller sees the exit error and not
  // ErrWaitDelay.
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
    // The flag lets only the first interruption through, and a child already reaped is left alone.
    if (st_->reaped || st_->interrupted) return;
    st_->interrupted = true;
  }
  // The hook runs without the mutex, since it may call back into methods such as exited() that
  // lock it. An empty Cancel counts as success, so only the WaitDelay kill below then acts on the
  // child.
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
        // The check and the kill share one lock, so the pid is not signalled once reaped is set,
        // when the system may have given it to another process.
        if (!st->reaped) forceKill(*st, pid);
      }
    });
    std::lock_guard lock(st_->mu);
    killer_ = std::move(timer);
  }
}

Status Cmd::Kill() { return Signal(SIGKILL); }

// Covers only output drained by copiers; pipes handed to the caller and the stdin feeder are left
// as they are.
void Cmd::AbandonOutput() {
  if (!started()) return;
  // The copiers are fixed once the command has started.
  for (auto& c : copiers_) {
    if (c->reader) c->reader->Abandon();
  }
}

}  // namespace kelm::platform
