// The parent side of the preparation helper: start the child in a tree of
// its own, hand it the request, collect its answer, and end the tree.

#include <thread>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/thread_start.h"
#include "base/strings.h"
#include "daemon/execenv/openclaw/openclaw_config.h"
#include "daemon/execenv/prepare/prepare_helper.h"
#include "platform/io.h"
#include "platform/process.h"

namespace kelm::daemon::execenv {

namespace {

constexpr Duration kDrainPoll = std::chrono::milliseconds(10);

Clock& clockOr(Clock* c) { return c != nullptr ? *c : RealClock(); }

// One report of the writer or the waiter; a struct so an ok report is a
// value too.
struct report {
  Error err;
};

Result<std::optional<Environment>> answerToResult(preparationResponse resp, const Logger& logger) {
  if (resp.error.empty()) {
    if (resp.environment) resp.environment->logger = logger;
    return std::move(resp.environment);
  }
  if (resp.error_kind == kOpenclawCLITimeoutKind) {
    return Fail(Error::Make<preparationKindError>(resp.error, ErrOpenclawCLITimeout()));
  }
  return Fail(Error::New(resp.error));
}

}  // namespace

// ---- controller ---------------------------------------------------------------

Result<std::unique_ptr<preparationProcessController>> preparationProcessController::newPreparationProcessController(
    platform::Cmd& cmd, Clock* clock) {
  platform::PrepareOwnedStart(cmd.SysProcAttr);
  return std::unique_ptr<preparationProcessController>(new preparationProcessController(clock));
}

preparationProcessController::preparationProcessController(Clock* clock) : clock_(clock) {}

preparationProcessController::~preparationProcessController() { close(); }

Status preparationProcessController::attach(const platform::Cmd& cmd) {
  auto tree = platform::OwnedTree::Own(cmd);
  if (!tree) return Fail(tree.error());
  tree_ = std::move(*tree);
  // Windows starts the child suspended so that nothing it starts escapes
  // the job; now that it is in, it may run.
  return platform::ResumeProcess(cmd.Pid());
}

Result<std::uint32_t> preparationProcessController::activeProcesses() const {
  if (!tree_) return 0u;
  auto n = tree_->ActiveProcesses();
  if (!n) return Fail(n.error());  // names the query: "query job object members: …" on Windows
  return static_cast<std::uint32_t>(*n);
}

Status preparationProcessController::stop() {
  if (!tree_) return {};
  auto st = tree_->Signal(SIGKILL);
  if (st) return {};
  // Killing can fail on a member that is already gone; only a tree that
  // still has members (or cannot be counted) makes it a failure.
  auto n = activeProcesses();
  if (!n) return Fail(n.error());
  if (*n != 0) return st;
  return {};
}

Status preparationProcessController::finish() {
  if (!tree_) return {};
  auto n = activeProcesses();
  if (!n) return Fail(n.error());
  if (*n == 0) return {};
  if (auto st = tree_->Signal(SIGKILL); !st) return st;
  for (;;) {
    n = activeProcesses();
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    // Killed members take a moment to exit; a process that survived the
    // first kill (one started in between) is killed again on the next turn.
    (void)Sleep(Background(), kDrainPoll, clockOr(clock_));
    (void)tree_->Signal(SIGKILL);
  }
}

void preparationProcessController::close() { tree_.reset(); }

// ---- runPreparationProcess ----------------------------------------------------

Result<std::optional<Environment>> runPreparationProcess(const Context& ctx,
                                                         const std::vector<std::string>& command,
                                                         std::string_view action, const PrepareParams* prepare,
                                                         const ReuseParams* reuse, const Logger& logger,
                                                         const preparationProcessOptions& opts) {
  if (command.empty() || TrimSpace(command[0]).empty()) {
    return Fail(Errorf("execenv: preparation helper command is empty"));
  }
  if (ctx.Done()) return Fail(Cause(ctx));

  auto request = marshalPreparationRequest(action, prepare, reuse);
  if (!request) return Fail(Wrap(request.error(), "execenv: encode preparation request"));

  auto cmd = platform::Cmd::Command(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
  auto controller = preparationProcessController::newPreparationProcessController(*cmd, opts.clock);
  if (!controller) return Fail(Wrap(controller.error(), "execenv: create preparation process controller"));
  // The controller's destructor ends whatever is left on every way out.
  auto& ctl = **controller;

  cmd->WaitDelay = opts.waitDelay;
  cmd->clock = opts.clock;
  auto stdin_pipe = cmd->StdinPipe();
  if (!stdin_pipe) return Fail(Wrap(stdin_pipe.error(), "execenv: create preparation stdin"));
  // Held whole: it is our own child, and its standard error is the only
  // account of a failure we get.
  auto stdout_buf = std::make_shared<platform::BufferWriter>();
  auto stderr_buf = std::make_shared<platform::BufferWriter>();
  cmd->Stdout = stdout_buf;
  cmd->Stderr = stderr_buf;

  if (auto st = cmd->Start(); !st) {
    (*stdin_pipe)->Close();
    return Fail(Wrap(st.error(), "execenv: start preparation helper"));
  }
  if (auto st = ctl.attach(*cmd); !st) {
    (*stdin_pipe)->Close();
    (void)cmd->Kill();
    (void)cmd->Wait();
    (void)ctl.finish();
    return Fail(Wrap(st.error(), "execenv: attach preparation helper process"));
  }

  Chan<report> writeDone(1), waitDone(1);
  // Without its writer or its waiter the helper is not run at all: it is
  // killed, reaped and its tree emptied before the error goes back.
  auto abandon = [&](std::thread& writing, const Error& err, std::string_view what) {
    // The kill also ends a write the child never reads (EPIPE); the writer
    // closes the pipe itself.
    (void)ctl.stop();
    if (writing.joinable()) {
      writing.join();
    } else {
      (*stdin_pipe)->Close();
    }
    (void)cmd->Wait();
    (void)ctl.finish();
    ctl.close();
    return Fail(Wrap(err, fmt::format("execenv: start preparation helper {}", what)));
  };
  std::thread none;
  auto writer = StartThread([pipe = *stdin_pipe, &request, &writeDone] {
    auto st = pipe->Write(*request);
    pipe->Close();
    writeDone.try_send(report{st ? Error() : st.error()});
  });
  if (!writer) return abandon(none, writer.error(), "writer");
  auto waiter = StartThread([&cmd, &waitDone] {
    auto st = cmd->Wait();
    waitDone.try_send(report{st ? Error() : st.error()});
  });
  if (!waiter) return abandon(*writer, waiter.error(), "waiter");

  Error stopErr;
  auto waited = waitDone.recv(ctx);
  if (!waited) {
    // Cancelled: end the tree, which also ends the child's wait and a
    // writer stuck on a child that never reads (EPIPE, not SIGPIPE).
    if (auto st = ctl.stop(); !st) stopErr = st.error();
    waited = waitDone.recv(Background());
  }
  auto written = writeDone.recv(Background());
  writer->join();
  waiter->join();

  Error finishErr;
  if (auto st = ctl.finish(); !st) finishErr = st.error();
  ctl.close();
  if (stopErr || finishErr) {
    std::vector<Error> errs;
    if (stopErr) errs.push_back(stopErr);
    if (finishErr) errs.push_back(finishErr);
    return Fail(Wrap(Join(std::move(errs)), "execenv: stop preparation process tree"));
  }
  if (ctx.Done()) return Fail(Cause(ctx));

  if (waited && waited->err) {
    std::string errText(TrimSpace(stderr_buf->String()));
    if (errText.empty()) return Fail(Wrap(waited->err, "execenv: preparation helper failed"));
    return Fail(WrapWithText(waited->err, fmt::format("execenv: preparation helper failed: {}: {}",
                                                      waited->err.Message(), errText)));
  }
  if (written && written->err) return Fail(Wrap(written->err, "execenv: write preparation request"));

  auto resp = decodePreparationResponse(stdout_buf->String());
  if (!resp) return Fail(Wrap(resp.error(), "execenv: decode preparation response"));
  // The helper's own log goes to a standard error that is read only on a
  // failure; this record is what tells, afterwards, which process did the
  // preparation.
  std::string shown;
  for (const auto& word : command) shown += (shown.empty() ? "" : " ") + word;
  logger.Debug("execenv: preparation helper answered",
               {{"action", action}, {"pid", cmd->Pid()}, {"command", shown}});
  return answerToResult(std::move(*resp), logger);
}

Result<Environment> PrepareIsolated(const Context& ctx, const std::vector<std::string>& command,
                                    const PrepareParams& params, const Logger& logger) {
  auto env = runPreparationProcess(ctx, command, "prepare", &params, nullptr, logger);
  if (!env) return Fail(env.error());
  // A helper that answered neither an environment nor an error broke the
  // protocol; a prepare without an environment must not pass as success.
  if (!*env) return Fail(Errorf("execenv: decode preparation response: no environment in answer"));
  return std::move(**env);
}

Result<std::optional<Environment>> ReuseIsolated(const Context& ctx, const std::vector<std::string>& command,
                                                 const ReuseParams& params, const Logger& logger) {
  return runPreparationProcess(ctx, command, "reuse", nullptr, &params, logger);
}

}  // namespace kelm::daemon::execenv
