#include "daemon/processtree/processtree.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/fake_agents.h"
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
  auto cmd = shell("sleep 30 & echo $!");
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
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"same group", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"},
      {"own session", "setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = shell(c.script);
    auto [out, err] = Output(Background(), *cmd, 2s);
    EXPECT_FALSE(err) << err.Message();
    pid_t bg = leftPid(out);
    EXPECT_FALSE(test::ProcessAlive(bg)) << bg;
  }
}

TEST(ProcessTree, CancellationEndsTheWholeTreeWithTheCause) {
  auto [ctx, cancel] = WithCancelCause(Background());
  const Error cause = Error::New("shutting down");
  auto cmd = shell("sleep 30 & echo $!; wait");
  std::jthread canceller([&cancel, &cause] {
    std::this_thread::sleep_for(300ms);
    cancel(cause);
  });
  auto start = std::chrono::steady_clock::now();
  auto [out, err] = CombinedOutput(ctx, *cmd, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(err, cause) << err.Message();
  pid_t grandchild = leftPid(out);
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
  auto cmd = shell("echo out; echo oops >&2; exit 1");
  auto [out, err] = Output(Background(), *cmd, 1s);
  EXPECT_EQ(out, "out\n");
  const auto* exitErr = As<platform::ExitError>(err);
  ASSERT_NE(exitErr, nullptr) << err.Message();
  EXPECT_EQ(exitErr->ExitCode(), 1);
  EXPECT_EQ(exitErr->Stderr, "oops\n");
}

TEST(ProcessTree, CombinedOutputKeepsTheInterleaving) {
  auto cmd = shell("echo a; echo b >&2; echo c; echo d >&2");
  auto [out, err] = CombinedOutput(Background(), *cmd, 1s);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "a\nb\nc\nd\n");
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
