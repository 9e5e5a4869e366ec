#include "agent/process_tree.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"

namespace kelm::agent {
namespace {

using namespace std::chrono_literals;

// A child that starts two grandchildren and says so once both exist.
std::unique_ptr<platform::Cmd> treeCmd(const Context& ctx = Background()) {
  return platform::Cmd::CommandContext(ctx, "/bin/sh", {"-c", "sleep 30 & sleep 30 & echo ready; wait"});
}

void awaitReady(platform::Cmd& cmd, const std::shared_ptr<platform::PipeReader>& out) {
  char buf[16];
  auto n = out->Read(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0) << "child of pid " << cmd.Pid() << " said nothing";
}

TEST(ProcessTreeTest, SignalEndsWholeTreeAndLateSignalIsHarmless) {
  auto cmd = treeCmd();
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(startOwnedProcessTree(*cmd, nullptr));
  awaitReady(*cmd, *out);
  auto tree = lookupProcessTree(*cmd);
  ASSERT_NE(tree, nullptr);
  auto n = tree->activeProcesses();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  EXPECT_FALSE(waitProcessGroupGone(*cmd, 0s));

  signalProcessGroup(*cmd, SIGKILL);
  EXPECT_TRUE(waitProcessGroupGone(*cmd, 5s));
  auto st = cmd->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: killed");

  releaseProcessGroup(*cmd);
  EXPECT_EQ(lookupProcessTree(*cmd), nullptr);
  // After release: no tree to wait for, and a late signal finds the child
  // already reaped.
  EXPECT_FALSE(waitProcessGroupGone(*cmd, 0s));
  signalProcessGroup(*cmd, SIGKILL);
  releaseProcessGroup(*cmd);
}

TEST(ProcessTreeTest, CancelHookOnContextEndsGrandchildren) {
  auto [ctx, cancel] = WithCancel(Background());
  auto cmd = treeCmd(ctx);
  platform::Cmd* raw = cmd.get();
  cmd->Cancel = [raw]() -> Error {
    signalProcessGroup(*raw, SIGKILL);
    return {};
  };
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(startOwnedProcessTree(*cmd, nullptr));
  awaitReady(*cmd, *out);
  pid_t pgid = cmd->Pid();
  cancel();
  (void)cmd->Wait();
  EXPECT_TRUE(waitProcessGroupGone(*cmd, 5s));
  releaseProcessGroup(*cmd);
  auto left = platform::ProcessGroupMembers(pgid);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
}

TEST(ProcessTreeTest, ReleaseEndsWhatIsStillRunning) {
  auto cmd = treeCmd();
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(startOwnedProcessTree(*cmd, nullptr));
  awaitReady(*cmd, *out);
  pid_t pgid = cmd->Pid();
  releaseProcessGroup(*cmd);
  auto st = cmd->Wait();
  ASSERT_FALSE(st);
  int left = -1;
  for (int i = 0; i < 500 && left != 0; ++i) {
    auto n = platform::ProcessGroupMembers(pgid);
    ASSERT_TRUE(n);
    left = *n;
    if (left) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left, 0);
}

TEST(ProcessTreeTest, StartErrorIsReturnedUnchangedWithoutEntry) {
  auto cmd = platform::Cmd::Command("/nonexistent/agent-binary");
  auto st = startOwnedProcessTree(*cmd, nullptr);
  ASSERT_FALSE(st);
  auto* pe = As<platform::PathError>(st.error());
  ASSERT_NE(pe, nullptr) << st.error().Message();
  EXPECT_EQ(pe->op(), "fork/exec");
  EXPECT_EQ(lookupProcessTree(*cmd), nullptr);
  EXPECT_FALSE(waitProcessGroupGone(*cmd, 0s));
}

TEST(ProcessTreeTest, UnownableTreeIsLoggedAndRunGoesOn) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger logger(capture);
  auto cmd = platform::Cmd::Command("/bin/sh", {"-c", "exit 0"});
  // A child in a session of its own cannot be owned as a process group.
  cmd->SysProcAttr.new_session = true;
  ASSERT_TRUE(startOwnedProcessTree(*cmd, &logger));
  EXPECT_TRUE(cmd->Wait());
  auto rec = capture->Find(
      "could not take ownership of the agent process tree; cancelling or timing out this process will kill "
      "only the direct child and can leave its descendants running");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, LogLevel::kWarn);
  ASSERT_NE(rec->Find("pid"), nullptr);
  EXPECT_EQ(rec->Find("pid")->Text(), std::to_string(cmd->Pid()));
  ASSERT_NE(rec->Find("executable"), nullptr);
  EXPECT_EQ(rec->Find("executable")->Text(), "/bin/sh");
  EXPECT_NE(rec->Find("error"), nullptr);
  EXPECT_EQ(lookupProcessTree(*cmd), nullptr);
}

}  // namespace
}  // namespace kelm::agent
