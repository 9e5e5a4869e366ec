/*
 * Checks the pieces a stream backend puts around one agent process: choosing the final status,
 * wording errors, guarding standard input, running control answers and watching the run context.
 * The decision tests pass plain values to functions and need no process. The others use real
 * threads and pipes; their lambdas capture locals by reference, so the threads have to be joined
 * or waited for before those locals go.
 */
#include "agent/stream/stream_frame.h"

#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/process/process_tree.h"
#include "agent/stream/claude_stream_json.h"
#include "base/thread_start.h"

namespace kelm::agent {
namespace stream_frame_test {
namespace {

// Several rows set more than one cause at once, so they pin down which one wins: failure text over
// an ended context, an error result over a deadline, an ended context over a non-zero exit, and a
// scanner or early input error over the exit code. Reordering the checks in finalizeStreamResult
// breaks these rows.
TEST(StreamFrameTest, FinalizeDecisionOrder) {
  const Error deadline = ErrDeadlineExceeded();
  const Error cancelled = ErrCanceled();
  const Error inputErr = Error::New("write: broken pipe");
  const Error exit2 = Error::Make<platform::ExitError>(2, 0);
  // The starting point is a run that ended with a result. Its result text and fallback text
  // differ, so the output shows which of the two was used.
  streamOutcome done{.sessionID = "s1", .lastAssistantText = "fallback", .resultText = "answer", .sawResult = true};
  // Changes a copy, so one row's change cannot reach the next row.
  auto with = [&](auto change) {
    streamOutcome o = done;
    change(o);
    return o;
  };
  struct Case {
    std::string name;
    streamOutcome outcome;
    Error ctxErr, inputErr, waitErr;
    streamFinal want;
  };
  // An input error counts while no session id is known: with the id cleared, the broken pipe is
  // reported even though the exit status is 2. With "s1" set and a clean exit, the same error is
  // ignored and "answer" is returned. A non-zero exit fails the run even after a good result.
  const Case cases[] = {
      {"completed", done, {}, {}, {}, {ResultCompleted, "answer", ""}},
      {"fallback output", with([](streamOutcome& o) { o.resultText.clear(); }), {}, {}, {},
       {ResultCompleted, "fallback", ""}},
      {"failure text beats everything", with([](streamOutcome& o) { o.failureText = "bad"; o.resultIsError = true; }),
       deadline, inputErr, exit2, {ResultFailed, "", "bad"}},
      {"error result keeps its text after a deadline", with([](streamOutcome& o) { o.resultIsError = true; }),
       deadline, {}, {}, {ResultFailed, "", "answer"}},
      {"error result without text", with([](streamOutcome& o) { o.resultIsError = true; o.resultText.clear(); }), {},
       {}, {}, {ResultFailed, "", "claude returned an error result without details"}},
      {"deadline after a result", done, deadline, {}, exit2, {ResultTimeout, "", "claude timed out after 30m0s"}},
      {"cancellation", done, cancelled, inputErr, exit2, {ResultAborted, "", "execution cancelled"}},
      {"scanner error", with([](streamOutcome& o) { o.scanErr = Error::New("token too long"); }), {}, inputErr, exit2,
       {ResultFailed, "", "claude stdout read error: token too long"}},
      {"input error before a session id", with([](streamOutcome& o) { o.sessionID.clear(); }), {}, inputErr, exit2,
       {ResultFailed, "", "write claude input: write: broken pipe"}},
      {"input error after a session id", done, {}, inputErr, {}, {ResultCompleted, "answer", ""}},
      {"exit code", done, {}, {}, exit2, {ResultFailed, "", "claude exited with error: exit status 2"}},
      {"no result", with([](streamOutcome& o) { o.sawResult = false; }), {}, {}, {},
       {ResultFailed, "", "claude stream ended without terminal result"}},
      {"policy failure last", with([](streamOutcome& o) { o.policyFailure = "policy"; }), {}, {}, {},
       {ResultFailed, "", "policy"}},
      {"policy does not hide a timeout", with([](streamOutcome& o) { o.policyFailure = "policy"; }), deadline, {}, {},
       {ResultTimeout, "", "claude timed out after 30m0s"}},
  };
  for (const auto& c : cases) {
    // The limit is used for the message text (30 minutes becomes "30m0s"); the deadline itself
    // comes in as ctxErr, so nothing waits here.
    streamFinal got = finalizeStreamResult("claude", std::chrono::minutes(30), c.ctxErr, c.inputErr, c.waitErr, c.outcome);
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.output, c.want.output) << c.name;
    EXPECT_EQ(got.error, c.want.error) << c.name;
  }
}

// Each call takes the previous fallback and returns the next one. A turn with tool calls clears
// it, because its text introduces a call and is no final answer; an unreadable turn clears it too,
// even when it carries text.
TEST(StreamFrameTest, FallbackIsTheLatestTurnWithoutToolUse) {
  std::string fallback;
  fallback = assistantTurn{.text = "first"}.resolveFallback(fallback);
  EXPECT_EQ(fallback, "first");
  fallback = assistantTurn{}.resolveFallback(fallback);  // an empty turn keeps it
  EXPECT_EQ(fallback, "first");
  fallback = assistantTurn{.text = "calling", .toolUses = 1}.resolveFallback(fallback);
  EXPECT_EQ(fallback, "");
  fallback = assistantTurn{.text = "x", .readable = false}.resolveFallback("before");
  EXPECT_EQ(fallback, "");
}

// The stderr tail is added to an existing message and does not create one: an empty message stays
// empty, so a successful run does not gain an error.
TEST(StreamFrameTest, StderrAndExitCodes) {
  EXPECT_EQ(withAgentStderr("failed", "claude", "boom"), "failed; claude stderr: boom");
  EXPECT_EQ(withAgentStderr("", "claude", "boom"), "");
  EXPECT_EQ(withAgentStderr("failed", "claude", ""), "failed");
  EXPECT_EQ(streamProcessExitCode({}), 0);
  // The exit status is found through the wrapping, so 3 comes back as 3. Death by a signal and
  // errors that hold no exit status both give -1.
  EXPECT_EQ(streamProcessExitCode(Wrap(Error::Make<platform::ExitError>(3, 0), "wait")), 3);
  EXPECT_EQ(streamProcessExitCode(Error::Make<platform::ExitError>(0, SIGKILL)), -1);
  EXPECT_EQ(streamProcessExitCode(Error::New("other")), -1);
}

TEST(StreamFrameTest, TerminateGraceSetting) {
  // Zero and negative values both select the default of five seconds; a positive value is taken as
  // it is.
  setClaudeTerminateGrace(Duration::zero());
  EXPECT_EQ(claudeTerminateGrace(), std::chrono::seconds(5));
  setClaudeTerminateGrace(-std::chrono::seconds(1));
  EXPECT_EQ(claudeTerminateGrace(), std::chrono::seconds(5));
  setClaudeTerminateGrace(std::chrono::milliseconds(250));
  EXPECT_EQ(claudeTerminateGrace(), std::chrono::milliseconds(250));
  // The setting is not tied to this test, so the default is put back for whatever runs next.
  setClaudeTerminateGrace(Duration::zero());
}

// Close has to work while another thread is inside Write. If it waited for that write, a child
// that stopped reading could hold up the whole shutdown.
TEST(StreamFrameTest, CloseDoesNotWaitForABlockedWrite) {
  auto p = platform::MakePipe();
  ASSERT_TRUE(p.has_value());
  auto writer = std::make_shared<platform::PipeWriter>(std::move(p->write));
  auto reader = std::make_shared<platform::PipeReader>(std::move(p->read));
  streamInputWriter input(writer);
  std::atomic<bool> writeDone{false};
  Error writeErr;
  // Larger than the pipe buffer: blocks until someone reads.
  std::thread t([&] {
    auto st = input.Write(std::string(1 << 20, 'x'));
    if (!st) writeErr = st.error();
    writeDone = true;
  });
  // Gives the thread time to fill the pipe. The flag is still false afterwards because the write
  // of 1,048,576 bytes has no reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writeDone.load());
  input.Close();  // returns at once
  EXPECT_TRUE(input.closed());
  // The reader going away ends the write; the pipe is then closed.
  reader->Close();
  // writeErr is a plain variable, so it may be read only after this join.
  t.join();
  EXPECT_TRUE(writeErr);
  // Once closed, the writer refuses new input with its own message instead of a pipe error.
  auto later = input.Write("later\n");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Message(), "input closed");
}

TEST(StreamFrameTest, ControlWorkersAreJoinedAndTheirFirstErrorKept) {
  streamControlWorkers workers;
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    workers.Spawn(DefaultLogger(), [&ran, i]() -> Error {
      // The delays are 0, 5, 10, 15 and 20 ms, so tasks are still running when Wait is called; a
      // count of 5 shows that it waited for them.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
      ran.fetch_add(1);
      return i >= 3 ? Error::New("write failed") : Error();
    });
  }
  workers.Wait();
  EXPECT_EQ(ran.load(), 5);
  Error e = workers.TakeError();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "write failed");
  // Tasks 3 and 4 both fail, yet the second call finds nothing: one error is kept, and taking it
  // clears it.
  EXPECT_FALSE(workers.TakeError());
}

// A control answer whose worker cannot be made is written on the caller's
// thread (the agent waits for it), with its error kept and a warning.
TEST(StreamFrameTest, AControlAnswerWithoutAWorkerRunsOnTheCallersThread) {
  auto capture = std::make_shared<CaptureHandler>();
  streamControlWorkers workers;
  std::thread::id ranOn;
  {
    // With a limit of zero, the attempt to create a thread inside this scope is refused, which
    // forces the path without a worker.
    ScopedThreadLimit limit(0);
    workers.Spawn(Logger(capture), [&ranOn]() -> Error {
      ranOn = std::this_thread::get_id();
      return Error::New("write failed");
    });
    EXPECT_EQ(limit.Refused(), 1);
  }
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(capture->Count("could not start a worker for an agent control answer; answering on the reader"), 1);
  // Wait returns although no thread was made, and the error is collected the same way as from a
  // worker.
  workers.Wait();
  Error e = workers.TakeError();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "write failed");
}

// The two halves cover the two ways a watch ends. When the run finishes first, input is left
// alone; when the context ends first, input is closed once and the output pipe stops giving data.
TEST(StreamFrameTest, WatcherReturnsWhenTheRunFinishes) {
  auto [ctx, cancel] = WithCancel(Background());
  auto finished = std::make_shared<Chan<std::monostate>>(0);
  std::atomic<int> closes{0};
  streamContextWatcher w;
  ASSERT_TRUE(w.Start().has_value());
  w.Watch({.runCtx = ctx, .finished = finished, .closeInput = [&] { closes.fetch_add(1); }});
  finished->close();
  w.Join();
  // Cancelled after the join, so the closed finished channel is the only thing that can have ended
  // the first watcher.
  cancel();
  EXPECT_EQ(closes.load(), 0);

  auto [ctx2, cancel2] = WithCancel(Background());
  auto p = platform::MakePipe();
  ASSERT_TRUE(p.has_value());
  auto reader = std::make_shared<platform::PipeReader>(std::move(p->read));
  streamContextWatcher w2;
  ASSERT_TRUE(w2.Start().has_value());
  // This finished channel is never closed, so the watcher can return only because ctx2 is
  // cancelled.
  w2.Watch({.runCtx = ctx2,
            .finished = std::make_shared<Chan<std::monostate>>(0),
            .closeInput = [&] { closes.fetch_add(1); },
            .stdoutPipe = reader});
  cancel2();
  w2.Join();
  EXPECT_EQ(closes.load(), 1);
  // The write end is still held by p, so a failing read cannot be plain end of input; it comes
  // from what the watcher did to the pipe.
  char buf[4];
  EXPECT_FALSE(reader->Read(buf, sizeof buf).has_value());  // abandoned: the scanner stops
}

// A watcher never handed a watch ends at its join, so a run worker that
// never reads (or never ran) leaves no thread; one whose thread cannot be
// made says so at its start.
TEST(StreamFrameTest, AWatcherWithoutAWatchOrAThreadEndsAtItsJoin) {
  {
    streamContextWatcher idle;
    ASSERT_TRUE(idle.Start().has_value());
    idle.Join();
    idle.Join();  // a second join finds nothing to wait for
  }
  streamContextWatcher refused;
  // The starter stands in for a system out of threads. Start passes its error on unchanged, and
  // the join below must return although no thread exists.
  auto st = refused.Start([](std::function<void()>) -> kelm::Result<std::thread> {
    return Fail(Errorf("start thread: Resource temporarily unavailable"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "start thread: Resource temporarily unavailable");
  refused.Join();
}

}  // namespace
}  // namespace stream_frame_test
}  // namespace kelm::agent
