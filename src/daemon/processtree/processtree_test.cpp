#include "daemon/processtree/processtree.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/thread_start.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::processtree {
namespace processtree_test {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<platform::Cmd> shell(const std::string& script) {
  return platform::Cmd::Command("sh", {"-c", script});
}

// A program of the platform's own (the stream-family fake agent of
// tests/fixtures/agents) that plays steps, a JSON array of its scenario
// steps; env carries the scenario for as long as it lives.
std::unique_ptr<platform::Cmd> native(test::ScopedEnv& env, const std::string& steps) {
  env.Set(std::string(test::kFakeAgentScenarioVar), steps);
  env.Set(std::string(test::kFakeAgentRecordDirVar), std::nullopt);
  return platform::Cmd::Command(test::FakeAgentBinary("stream"));
}

// The first line of a script's output is the pid of the process it left
// behind.
pid_t leftPid(const std::string& output) {
  auto line = TrimSpace(std::string_view(output).substr(0, output.find('\n')));
  return static_cast<pid_t>(std::stol(std::string(line)));
}

// A program of the platform's own (no shell), as git is: it starts a
// process that lets go of the pipes, reports its pid and exits. The call
// must return the program's own result with the output, and the process it
// left must be ended with the tree.
TEST(ProcessTree, NativeProgramRunsToItsEndAndWhatItLeftIsEnded) {
  const std::string program = test::FakeAgentBinary("stream");
  ASSERT_FALSE(program.empty());
  test::ScopedEnv env({{test::kFakeAgentScenarioVar.data(),
                        R"([{"spawn": {"sleep_ms": 60000, "name": "bg"}}, {"stdout": "{pid:bg}"}])"},
                       {test::kFakeAgentRecordDirVar.data(), std::nullopt}});
  auto cmd = platform::Cmd::Command(program);
  // Guards against a hang only: a child that never runs would keep the
  // call waiting until this passes.
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto [out, err] = Output(ctx, *cmd, 5s);
  cancel();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(out.empty());
  pid_t left = leftPid(out);
  EXPECT_GT(left, 0);
  EXPECT_FALSE(test::ProcessAlive(left)) << left;
}

TEST(ProcessTree, GrandchildHoldingStdoutGivesWaitDelayErrorAndIsEnded) {
  test::ScopedEnv env{};
  auto cmd = native(env, R"([{"spawn": {"sleep_ms": 30000, "hold_stdout": true, "name": "bg"}},
                             {"stdout": "{pid:bg}"}])");
  auto start = std::chrono::steady_clock::now();
  auto [out, err] = CombinedOutput(Background(), *cmd, 300ms);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(Is(err, platform::ErrWaitDelay())) << err.Message();
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 5s);
  pid_t grandchild = leftPid(out);
  EXPECT_FALSE(test::ProcessAlive(grandchild)) << grandchild;
}

// Processes that let go of the pipes are not waited for by the command's
// own wait; finish ends them, including ones that left the process group.
TEST(ProcessTree, FinishEndsBackgroundProcessesWithClosedPipes) {
  {
    SCOPED_TRACE("same group");
    test::ScopedEnv env{};
    auto cmd = native(env, R"([{"spawn": {"sleep_ms": 30000, "name": "bg"}}, {"stdout": "{pid:bg}"}])");
    auto [out, err] = Output(Background(), *cmd, 2s);
    EXPECT_FALSE(err) << err.Message();
    pid_t bg = leftPid(out);
    EXPECT_FALSE(test::ProcessAlive(bg)) << bg;
  }
#ifndef _WIN32  // no sessions there: the job holds every descendant
  {
    SCOPED_TRACE("own session");
    auto cmd = shell("setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!");
    auto [out, err] = Output(Background(), *cmd, 2s);
    EXPECT_FALSE(err) << err.Message();
    pid_t bg = leftPid(out);
    EXPECT_FALSE(test::ProcessAlive(bg)) << bg;
  }
#endif
}

TEST(ProcessTree, CancellationEndsTheWholeTreeWithTheCause) {
  auto [ctx, cancel] = WithCancelCause(Background());
  const Error cause = Error::New("shutting down");
  test::ScopedEnv env{};
  test::TempDir records;
  auto cmd = native(env, R"([{"spawn": {"sleep_ms": 30000}}, {"hang": true}])");
  // The program records its child's pid once it has started it.
  env.Set(std::string(test::kFakeAgentRecordDirVar), records.str());
  const std::string started = records / "grandchildren.txt";
  std::jthread canceller([&cancel, &cause, &started] {
    (void)test::Eventually([&] { return !test::ReadWholeFile(started).empty(); });
    cancel(cause);
  });
  auto start = std::chrono::steady_clock::now();
  auto [out, err] = CombinedOutput(ctx, *cmd, 5s);
  // Far below the program's own end (it never ends) and the child's 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_EQ(err, cause) << err.Message();
  pid_t grandchild = leftPid(test::ReadWholeFile(started));
  EXPECT_GT(grandchild, 0);
  EXPECT_FALSE(test::ProcessAlive(grandchild)) << grandchild;
}

TEST(ProcessTree, DoneContextStartsNothing) {
  test::TempDir dir;
  const std::string marker = dir / "started";
  auto [ctx, cancel] = WithCancelCause(Background());
  const Error cause = Error::New("gone");
  cancel(cause);
  auto cmd = shell("touch '" + marker + "'");
  EXPECT_EQ(run(ctx, *cmd, 1s), cause);
  EXPECT_FALSE(cmd->started());
  struct stat st {};
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

TEST(ProcessTree, OutputKeepsStdoutAndPutsStderrIntoTheExitError) {
  test::ScopedEnv env{};
  auto cmd = native(env, R"([{"stdout_raw": "out"}, {"stderr": "oops"}, {"exit": 1}])");
  auto [out, err] = Output(Background(), *cmd, 1s);
  EXPECT_EQ(out, "out\n");
  const auto* exitErr = As<platform::ExitError>(err);
  ASSERT_NE(exitErr, nullptr) << err.Message();
  EXPECT_EQ(exitErr->ExitCode(), 1);
  EXPECT_EQ(exitErr->Stderr, "oops\n");
}

TEST(ProcessTree, CombinedOutputKeepsTheInterleaving) {
  test::ScopedEnv env{};
  auto cmd = native(env, R"([{"stdout_raw": "a"}, {"stderr": "b"}, {"stdout_raw": "c"}, {"stderr": "d"}])");
  auto [out, err] = CombinedOutput(Background(), *cmd, 1s);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "a\nb\nc\nd\n");
}

// A child that cannot join the tree (here one started without the owned-start
// preparation) is refused with the platform's own text, which names the step
// that failed; attach adds no step of its own over it.
TEST(ProcessTree, AttachFailureIsThePlatformErrorUnchanged) {
  test::ScopedEnv env({{test::kFakeAgentRecordDirVar.data(), std::nullopt}});
  auto forController = native(env, "[]");
  auto ctl = controller::newController(*forController, RealClock());
  ASSERT_TRUE(ctl) << ctl.error().Message();

  auto cmd = native(env, "[]");
  ASSERT_TRUE(cmd->Start());
  auto own = platform::OwnedTree::Own(*cmd);
  ASSERT_FALSE(own);
  auto st = ctl->attach(*cmd);
  (void)cmd->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), own.error().Message());
}

// Nothing would see the child end without its waiter: the child is ended
// at once and the run fails, whatever thread of the start is refused.
TEST(ProcessTree, NoThreadToWaitForTheChildEndsItAndFails) {
  bool sawWaiter = false;
  for (std::int64_t allowed = 0; allowed < 8 && !sawWaiter; ++allowed) {
    SCOPED_TRACE(allowed);
    test::ScopedEnv env{};
    auto cmd = native(env, R"([{"sleep_ms": 60000}])");
    // Guards against a hang only.
    auto [ctx, cancel] = WithTimeout(Background(), 60s);
    const auto start = std::chrono::steady_clock::now();
    Error err;
    {
      ScopedThreadLimit limit(allowed);
      err = run(ctx, *cmd, 1s);
    }
    cancel();
    ASSERT_TRUE(err) << "the run ended without a refusal";
    EXPECT_NE(err.Message().find("start thread: Resource temporarily unavailable"), std::string::npos)
        << err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the child was waited for, not ended";
    if (cmd->Pid() > 0) {
      EXPECT_FALSE(test::ProcessAlive(cmd->Pid()));
    }
    sawWaiter = err.Message() == "wait for process: start thread: Resource temporarily unavailable";
  }
  EXPECT_TRUE(sawWaiter);
}

TEST(ProcessTree, StartFailureIsReturnedUnchanged) {
  auto cmd = platform::Cmd::Command("/nonexistent/kelm-no-such-program");
  Error err = run(Background(), *cmd, 1s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("stop process tree"), std::string::npos) << err.Message();
  EXPECT_FALSE(cmd->started());
}

}  // namespace
}  // namespace processtree_test
}  // namespace kelm::daemon::processtree
