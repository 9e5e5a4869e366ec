/*
 * Settles how one agent run ended and holds the threaded pieces that feed its input and end its
 * process tree. During a run, writes and closes meet in streamInputWriter, control answers run on
 * workers that queue their errors, and a watcher thread acts when the run context ends first. Once
 * the child has been waited for and the workers joined, the gathered outcome and errors go through
 * finalizeStreamResult, which touches no shared state. The terminate grace is process-wide and
 * atomic.
 */
#include "agent/stream/stream_frame.h"

#include <signal.h>

#include <fmt/format.h>

#include "agent/process/process_tree.h"
#include "base/gofmt.h"

namespace kelm::agent {

std::string assistantTurn::resolveFallback(const std::string& previous) const {
  // Tool use is tested before text, so a turn with text "Checking" and one tool use yields an
  // empty string and also drops the previous fallback.
  if (toolUses > 0 || !readable) return {};
  if (!text.empty()) return text;
  return previous;
}

streamFinal finalizeStreamResult(std::string_view agent, Duration timeout, const Error& ctxErr,
                                 const Error& inputErr, const Error& waitErr, const streamOutcome& o) {
  streamFinal f;
  if (!o.failureText.empty()) {
    f.status = ResultFailed;
    f.error = o.failureText;
  } else if (o.resultIsError) {
    f.status = ResultFailed;
    f.error = o.resultText.empty() ? fmt::format("{} returned an error result without details", agent) : o.resultText;
  } else {
    f.status = ResultCompleted;
  }
  // The context comes first because its end causes later errors: after a deadline, SIGTERM can
  // make the wait fail too, and the run must read as timed out, not as "exited with error". This
  // holds even when a terminal result was seen.
  if (f.status == ResultCompleted) {
    if (ctxErr && Is(ctxErr, ErrDeadlineExceeded())) {
      f = {ResultTimeout, "", fmt::format("{} timed out after {}", agent, FormatDuration(timeout))};
    } else if (ctxErr && Is(ctxErr, ErrCanceled())) {
      f = {ResultAborted, "", "execution cancelled"};
    } else if (o.scanErr) {
      f = {ResultFailed, "", fmt::format("{} stdout read error: {}", agent, o.scanErr.Message())};
    } else if (inputErr && o.sessionID.empty()) {
      f = {ResultFailed, "", fmt::format("write {} input: {}", agent, inputErr.Message())};
    } else if (waitErr) {
      f = {ResultFailed, "", fmt::format("{} exited with error: {}", agent, waitErr.Message())};
    } else if (!o.sawResult) {
      f = {ResultFailed, "", fmt::format("{} stream ended without terminal result", agent)};
    }
  }
  if (f.status == ResultCompleted && !o.policyFailure.empty()) {
    f = {ResultFailed, "", o.policyFailure};
  }
  if (f.status == ResultCompleted) {
    f.output = o.resultText.empty() ? o.lastAssistantText : o.resultText;
    f.error.clear();
  } else {
    f.output.clear();
  }
  return f;
}

std::string withAgentStderr(const std::string& errText, std::string_view agent, const std::string& tail) {
  if (errText.empty() || tail.empty()) return errText;
  return fmt::format("{}; {} stderr: {}", errText, agent, tail);
}

int streamProcessExitCode(const Error& waitErr) {
  if (!waitErr) return 0;
  if (const auto* exit = As<platform::ExitError>(waitErr)) return exit->ExitCode();
  return -1;
}

void logStreamProtocolObservation(const Logger& log, const streamProtocolObservation& o) {
  log.Info("agent stream protocol summary", {{"provider", o.provider},
                                             {"cli_version", o.cli_version},
                                             {"model", o.model},
                                             {"exit_code", o.exit_code},
                                             {"event_count", o.event_count},
                                             {"invalid_event_count", o.invalid_event_count},
                                             {"assistant_event_count", o.assistant_event_count},
                                             {"tool_use_count", o.tool_use_count},
                                             {"saw_result", o.saw_result},
                                             {"result_is_error", o.result_is_error},
                                             {"result_bytes", o.result_bytes},
                                             {"last_assistant_bytes", o.last_assistant_bytes},
                                             {"scanner_error", o.scanner_error},
                                             {"last_event_type", o.last_event_type},
                                             {"anthropic_base_url_configured", o.anthropic_base_url_configured},
                                             {"unhandled_event_type_count", o.unhandled_event_type_count},
                                             {"unhandled_event_types", o.unhandled_event_types},
                                             {"unhandled_subtype_count", o.unhandled_subtype_count},
                                             {"unreadable_assistant_count", o.unreadable_assistant_count}});
}

std::shared_ptr<stderrTail> newStderrTail(std::shared_ptr<platform::Writer> inner) {
  return std::make_shared<stderrTail>(std::move(inner), kStreamStderrTailBytes);
}

// The closure shares ownership of the reader, so the pipe lives as long as the scanner's read
// function does.
lineScanner newAgentStreamScanner(std::shared_ptr<platform::PipeReader> out) {
  return lineScanner([out = std::move(out)](char* buf, size_t n) { return out->Read(buf, n); }, kLineBufferInitial,
                     kLineBufferMax);
}

namespace {
std::atomic<int64_t> g_terminateGraceNs{0};
}  // namespace

Duration claudeTerminateGrace() {
  int64_t ns = g_terminateGraceNs.load();
  // Storing zero or a negative value restores the default: -1 gives 5 s, while 1 is taken as it
  // stands.
  if (ns <= 0) return std::chrono::seconds(5);
  return Duration(ns);
}

void setClaudeTerminateGrace(Duration d) { g_terminateGraceNs.store(d.count()); }

Status streamInputWriter::Write(std::string_view data) {
  // Lock order is writeMu_, then stateMu_. stateMu_ is released during the pipe write, so Close
  // can get in while that write is blocked.
  std::lock_guard w(writeMu_);
  {
    // Testing closed_ and setting writing_ under one lock leaves no gap: either this write sees
    // the close and fails, or Close sees the write and leaves the pipe open.
    std::lock_guard s(stateMu_);
    if (closed_) return Fail(Error::New("input closed"));
    writing_ = true;
  }
  Status st = pipe_->Write(data);
  std::lock_guard s(stateMu_);
  writing_ = false;
  // A Close that came during the write left the pipe to us.
  if (closed_) pipe_->Close();
  // The write's own status, even when Close came meanwhile; the next writer gets "input closed".
  return st;
}

void streamInputWriter::Close() {
  std::lock_guard s(stateMu_);
  if (closed_) return;
  closed_ = true;
  if (!writing_) pipe_->Close();
}

bool streamInputWriter::closed() const {
  std::lock_guard s(stateMu_);
  return closed_;
}

void streamControlWorkers::Spawn(const Logger& log, std::function<Error()> fn) {
  // Held by shared_ptr so that fn can still be called below when the thread, and the closure given
  // to it, could not be kept.
  auto shared = std::make_shared<std::function<Error()>>(std::move(fn));
  auto worker = StartThread([this, shared] {
    // try_send never blocks: with one error already queued a later one is dropped, so a worker
    // cannot hang here and stall Wait. The closure uses this, so Wait must run before the object
    // goes away.
    if (Error e = (*shared)()) errs_.try_send(std::move(e));
  });
  if (worker) {
    workers_.push_back(std::move(*worker));
    return;
  }
  log.Warn("could not start a worker for an agent control answer; answering on the reader",
           {{"error", worker.error()}});
  if (Error e = (*shared)()) errs_.try_send(std::move(e));
}

void streamControlWorkers::Wait() {
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  // Joined threads are dropped, so Spawn and Wait can be used again.
  workers_.clear();
}

Error streamControlWorkers::TakeError() {
  // Removes the error from the queue. Called before Wait, it can miss the error of a worker still
  // running.
  if (auto e = errs_.try_recv()) return *e;
  return {};
}

void watchStreamContext(const streamContextWatch& w) {
  auto r = Select(w.runCtx, {RecvCase(*w.finished)});
  if (r) return;  // the run finished first
  if (w.closeInput) w.closeInput();
  // A closeInput that waits (a backend asking its agent to stop first) may
  // outlast the run: its tree is then already released.
  if (w.finished->closed()) return;
  // cmd is a plain pointer, so it must stay valid until the watcher is joined. With a grace of 5 s
  // and a tree gone after 1 s, SIGKILL is not sent.
  if (w.cmd && w.cmd->started()) {
    signalProcessGroup(*w.cmd, SIGTERM);
    Clock& clock = w.clock ? *w.clock : RealClock();
    if (!waitProcessGroupGone(*w.cmd, w.grace, clock)) signalProcessGroup(*w.cmd, SIGKILL);
  }
  // Reached only after the context ended; the early returns above leave the pipe alone, so a
  // finished run's remaining output can still be read.
  if (w.stdoutPipe) w.stdoutPipe->Abandon();
}

// Destroying a joinable std::thread ends the process, hence the join. It blocks if a watch was
// handed over and neither its finished channel closes nor its context ends.
streamContextWatcher::~streamContextWatcher() { Join(); }

Status streamContextWatcher::Start(const ThreadStarter& start) {
  // The thread shares the channel instead of using this. It receives on Background, so a run
  // context that ends before Watch does not make it quit: the watch is still taken and acted on.
  auto t = start([handoff = handoff_] {
    if (auto w = handoff->recv(Background())) watchStreamContext(*w);
  });
  if (!t) return Fail(t.error());
  thread_ = std::move(*t);
  return {};
}

void streamContextWatcher::Watch(streamContextWatch w) { (void)handoff_->try_send(std::move(w)); }

void streamContextWatcher::Join() {
  // Must precede the join: a thread never handed a watch sits in recv, and only the close wakes
  // it.
  handoff_->close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelm::agent
