#include "daemon/processtree/processtree.h"

#include <memory>
#include <thread>

#include "base/chan.h"
#include "base/thread_start.h"
#include "base/gofmt.h"
#include "platform/io.h"

namespace kelm::daemon::processtree {

Result<controller> controller::newController(platform::Cmd& cmd, Clock& clock) {
  // The child runs at once and joins the tree in attach; nothing resumes it.
  platform::PrepareOwnedStart(cmd.SysProcAttr, platform::OwnedStart::kRunning);
  cmd.SysProcAttr.hide_window = true;
  return controller(clock);
}

Status controller::attach(const platform::Cmd& cmd) {
  // The platform's error already names the step that failed ("open
  // process: …" or "assign process to job object: …" on Windows).
  auto tree = platform::OwnedTree::Own(cmd);
  if (!tree) return Fail(tree.error());
  tree_ = std::move(*tree);
  return {};
}

Result<int> controller::activeProcesses() const {
  if (!tree_) return 0;
  auto n = tree_->ActiveProcesses();
  if (!n) return Fail(n.error());  // names the query: "query job object members: …" on Windows
  return n;
}

Status controller::stop() {
  if (!tree_) return {};
  auto st = tree_->Terminate(1);
  if (st) return {};
  // A failed terminate matters only while something is left to end.
  auto n = activeProcesses();
  if (!n || *n > 0) return st;
  return {};
}

Status controller::finish() {
  auto n = activeProcesses();
  if (!n) return Fail(n.error());
  if (*n > 0) {
    if (auto st = tree_->Terminate(1); !st) return st;
  }
  const TimePoint deadline = clock_->Now() + kFinishDrain;
  while (clock_->Now() < deadline) {
    n = activeProcesses();
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    // On Linux the members are found by scanning, so a process that a dying
    // member forked after the last scan can still be left: end it too.
    (void)tree_->Terminate(1);
    (void)clock_->NewTimer(kFinishPoll)->Wait(Background());
  }
  return Fail(Errorf("process job still active after {}", FormatDuration(kFinishDrain)));
}

void controller::close() { tree_.reset(); }

Error run(const Context& ctx, platform::Cmd& cmd, Duration waitDelay, Clock& clock) {
  if (ctx.Done()) return Cause(ctx);
  auto ctl = controller::newController(cmd, clock);
  if (!ctl) return Wrap(ctl.error(), "create process-tree controller");
  // Closing on every way out ends whatever the tree still holds.
  struct closer {
    controller& c;
    ~closer() { c.close(); }
  } closeOnExit{*ctl};

  cmd.WaitDelay = waitDelay;
  cmd.clock = &clock;
  if (auto st = cmd.Start(); !st) return st.error();
  if (auto st = ctl->attach(cmd); !st) {
    (void)cmd.Kill();
    (void)cmd.Wait();
    (void)ctl->finish();
    return Wrap(st.error(), "attach process tree");
  }

  // The queue has room for the one result, so the waiter never blocks.
  auto results = std::make_shared<Chan<Error>>(1);
  auto waiter = StartThread([&cmd, results] {
    auto st = cmd.Wait();
    results->try_send(st ? Error() : st.error());
  });
  if (!waiter) {
    // Nothing would see the child end: it is killed and reaped here, and
    // the run fails.
    (void)ctl->stop();
    (void)cmd.Wait();
    (void)ctl->finish();
    return Wrap(waiter.error(), "wait for process");
  }

  Error waitErr;
  Error stopErr;
  bool waitedFirst = false;
  if (auto r = results->recv(ctx)) {
    waitErr = *r;
    waitedFirst = true;
  } else {
    auto first = ctl->stop();
    stopErr = first ? Error() : first.error();
    auto [grace, cancelGrace] = WithTimeout(Background(), kSecondStopAfter, clock);
    auto r2 = results->recv(grace);
    cancelGrace();
    if (r2) {
      waitErr = *r2;
    } else {
      auto second = ctl->stop();
      stopErr = Join({stopErr, second ? Error() : second.error()});
      waitErr = results->recv(Background()).value_or(Error());
    }
  }
  waiter->join();

  auto fin = ctl->finish();
  Error finishErr = fin ? Error() : fin.error();
  if (stopErr || finishErr) return Wrap(Join({stopErr, finishErr}), "stop process tree");
  if (waitedFirst) return waitErr;
  return Cause(ctx);
}

namespace {

Error outputLimitError() {
  return WrapWithText(platform::ErrOutputLimit(), fmt::format("process output exceeds {} bytes", kOutputLimit));
}

}  // namespace

std::pair<std::string, Error> Output(const Context& ctx, platform::Cmd& cmd, Duration waitDelay, Clock& clock) {
  if (cmd.Stdout) return {{}, Error::New("exec: Stdout already set")};
  if (cmd.Stderr) return {{}, Error::New("exec: Stderr already set")};
  auto out = std::make_shared<platform::CappedBufferWriter>(kOutputLimit);
  auto errOut = std::make_shared<platform::CappedBufferWriter>(kStderrLimit);
  cmd.Stdout = out;
  cmd.Stderr = errOut;
  Error err = run(ctx, cmd, waitDelay, clock);
  if (const auto* exitErr = dynamic_cast<const platform::ExitError*>(err.node())) {
    platform::ExitError withStderr = *exitErr;
    withStderr.Stderr = errOut->String();
    err = Error::Make<platform::ExitError>(std::move(withStderr));
  }
  if (!err && out->Over()) err = outputLimitError();
  return {out->String(), err};
}

std::pair<std::string, Error> CombinedOutput(const Context& ctx, platform::Cmd& cmd, Duration waitDelay,
                                             Clock& clock) {
  if (cmd.Stdout) return {{}, Error::New("exec: Stdout already set")};
  if (cmd.Stderr) return {{}, Error::New("exec: Stderr already set")};
  auto both = std::make_shared<platform::CappedBufferWriter>(kOutputLimit);
  cmd.Stdout = both;
  cmd.Stderr = both;
  Error err = run(ctx, cmd, waitDelay, clock);
  if (!err && both->Over()) err = outputLimitError();
  return {both->String(), err};
}

std::pair<std::string, Error> CombinedOutputTail(const Context& ctx, platform::Cmd& cmd, Duration waitDelay,
                                                 size_t tailLimit, Clock& clock) {
  if (cmd.Stdout) return {{}, Error::New("exec: Stdout already set")};
  if (cmd.Stderr) return {{}, Error::New("exec: Stderr already set")};
  auto both = std::make_shared<platform::TailBufferWriter>(tailLimit);
  cmd.Stdout = both;
  cmd.Stderr = both;
  Error err = run(ctx, cmd, waitDelay, clock);
  return {both->String(), err};
}

}  // namespace kelm::daemon::processtree
