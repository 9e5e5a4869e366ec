#include "agent/stream/stream_run.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/local_checks.h"
#include "support/test_latch.h"

namespace kelm::agent {
namespace stream_run_test {
namespace {

using namespace std::chrono_literals;

// A run without a child: its worker publishes the Result, then goes on
// tearing the run down until the test lets it finish; the run's end (its
// destruction, the worker's last step) is recorded.
struct probeRun : streamRun {
  kelm::test::Latch* teardown = nullptr;
  std::atomic<bool>* destroyed = nullptr;
  std::atomic<bool>* inputWritten = nullptr;

  probeRun() {
    init("probe", Config{}, ExecOptions{}, "", nullptr);
    std::tie(ctx, cancel) = WithCancel(Background());
  }
  ~probeRun() override {
    if (destroyed) destroyed->store(true);
  }
  void inputWriter() override {
    if (inputWritten) inputWritten->store(true);
    inputResult.try_send(Error());
  }
  void runWorker() override {
    if (inputThread.joinable()) inputThread.join();
    ::kelm::agent::Result r;
    r.Status = ResultCompleted;
    finishSession(session, std::move(r), 0, &log, agent);
    if (teardown) teardown->wait();
  }
};

TEST(StreamRunTest, TheLastCopyOfTheSessionWaitsForTheWorkersTeardown) {
  kelm::test::Latch teardown(1);
  std::atomic<bool> destroyed{false};
  std::optional<Session> session;
  {
    auto run = std::make_shared<probeRun>();
    run->teardown = &teardown;
    run->destroyed = &destroyed;
    auto started = streamRun::startWorkers(run);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    session = std::move(*started);
  }
  auto r = session->Result->recv(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, ResultCompleted);
  EXPECT_FALSE(destroyed.load()) << "the worker is still tearing the run down";

  // A copy held elsewhere keeps the worker owned; the last one waits.
  Session copy = *session;
  session.reset();
  auto last = std::async(std::launch::async, [s = std::move(copy)]() mutable { s = Session{}; });
  EXPECT_EQ(last.wait_for(50ms), std::future_status::timeout) << "the owner went while its run worker still ran";
  teardown.count_down();
  ASSERT_EQ(last.wait_for(kelm::test::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(destroyed.load()) << "the run's teardown was still under way when its owner had gone";
}

// A starter that makes the first `allowed` threads and refuses the rest;
// the count is the starter's own.
ThreadStarter refuseAfterAllowed(int allowed) {
  auto left = std::make_shared<std::atomic<int>>(allowed);
  return [left](std::function<void()> fn) -> kelm::Result<std::thread> {
    if (left->fetch_sub(1) <= 0) return Fail(Errorf("start thread: resource temporarily unavailable"));
    return StartThread(std::move(fn));
  };
}

TEST(StreamRunTest, AThreadThatCannotBeMadeFailsTheRun) {
  struct Case {
    const char* name;
    int allowed;
    std::string error;
    bool inputWritten;
  } cases[] = {
      {"input writer", 0, "start probe input writer: start thread: resource temporarily unavailable", false},
      {"context watcher", 1, "start probe context watcher: start thread: resource temporarily unavailable", true},
      {"run worker", 2, "start probe run worker: start thread: resource temporarily unavailable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> destroyed{false}, inputWritten{false};
    auto run = std::make_shared<probeRun>();
    run->destroyed = &destroyed;
    run->inputWritten = &inputWritten;
    run->startThread = refuseAfterAllowed(c.allowed);
    auto started = streamRun::startWorkers(run);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().Message(), c.error);
    // Nothing of the run goes on: the input writer (when it ran) has been
    // joined, the run context has ended, and the caller holds the last
    // reference to the run.
    EXPECT_EQ(inputWritten.load(), c.inputWritten);
    EXPECT_FALSE(run->inputThread.joinable());
    EXPECT_TRUE(run->ctx.Done());
    EXPECT_EQ(run.use_count(), 1);
    run.reset();
    EXPECT_TRUE(destroyed.load());
  }
}

}  // namespace
}  // namespace stream_run_test
}  // namespace kelm::agent
