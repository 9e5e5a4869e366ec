/*
 * Checks how short-lived probe commands are run and their output collected, using real shell
 * processes, so /bin/sh, seq and sleep must be available. The cases cover which output is kept,
 * how errors carry standard error, which preset writers are refused, and that no process of the
 * probe outlives the call. The tail buffer is also tested alone.
 */
#include "agent/run_owned.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/process_tree.h"

namespace kelm::agent {
namespace {

using namespace std::chrono_literals;

// With room for 4 bytes, "ab" then "cdefghij" leaves "ghij", and "k" pushes out the oldest byte to
// give "hijk". Write reports the full input size even when bytes are discarded, so a writer never
// sees a short write.
TEST(TailBufferTest, KeepsExactlyTheLastBytes) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"abc"}, "abc"},
      {{"abcd", "ef"}, "cdef"},
      {{"abcdefgh"}, "efgh"},
      {{"ab", "cdefghij", "k"}, "hijk"},
      {{"abcd"}, "abcd"},
  };
  for (const auto& c : cases) {
    tailBuffer t(4);
    for (const auto& w : c.writes) {
      auto n = t.Write(w);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, w.size());
    }
    EXPECT_EQ(t.Bytes(), c.want);
  }
}

// Produces the same bytes as "seq 1 count", so expected output can be computed without running a
// program.
std::string numberedLines(int count) {
  std::string s;
  for (int i = 1; i <= count; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST(OutputOwnedTest, FailingProbeCarriesOnlyTheStderrTail) {
  // About 100 KiB of standard error, then exit status 1.
  auto cmd = platform::Cmd::Command("/bin/sh", {"-c", "echo partial; seq 1 19000 >&2; exit 1"});
  auto [out, err] = outputOwned(*cmd, nullptr);
  EXPECT_EQ(out, "partial\n");
  ASSERT_TRUE(err);
  auto* exit_err = As<platform::ExitError>(err);
  ASSERT_NE(exit_err, nullptr) << err.Message();
  EXPECT_EQ(exit_err->ExitCode(), 1);
  std::string all = numberedLines(19000);
  // The lines add up to 102894 bytes, just above the 102400 required here; lowering the line count
  // would break this check.
  ASSERT_GT(all.size(), 100u * 1024);
  EXPECT_EQ(exit_err->Stderr.size(), kProbeStderrTail);
  EXPECT_EQ(exit_err->Stderr, all.substr(all.size() - kProbeStderrTail));
  EXPECT_EQ(err.Message(), "exit status 1");
}

// A writer set by the caller receives standard error itself, and the exit error then has no copy
// of it.
TEST(OutputOwnedTest, CallerStderrWriterIsKeptAndNotAttached) {
  auto cmd = platform::Cmd::Command("/bin/sh", {"-c", "echo warn >&2; exit 2"});
  auto mine = std::make_shared<platform::BufferWriter>();
  cmd->Stderr = mine;
  auto [out, err] = outputOwned(*cmd, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(mine->String(), "warn\n");
  auto* exit_err = As<platform::ExitError>(err);
  ASSERT_NE(exit_err, nullptr);
  EXPECT_EQ(exit_err->Stderr, "");
}

// outputOwned is tested only with a preset Stdout, since a preset Stderr is allowed there; the
// combined form refuses either one. started() being false shows that the refusal comes before the
// launch.
TEST(OutputOwnedTest, WritersAlreadySetAreRefusedWithoutRunning) {
  struct Case {
    bool combined;
    bool set_stdout;
    bool set_stderr;
    std::string want;
  } cases[] = {
      {false, true, false, "exec: Stdout already set"},
      {true, true, false, "exec: Stdout already set"},
      {true, false, true, "exec: Stderr already set"},
  };
  for (const auto& c : cases) {
    auto cmd = platform::Cmd::Command("/bin/true");
    auto w = std::make_shared<platform::BufferWriter>();
    if (c.set_stdout) cmd->Stdout = w;
    if (c.set_stderr) cmd->Stderr = w;
    auto [out, err] = c.combined ? combinedOutputOwned(*cmd, nullptr) : outputOwned(*cmd, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(cmd->started());
  }
}

// The lines alternate between the streams, so this order could not be relied on if each stream
// were read through a pipe of its own.
TEST(OutputOwnedTest, CombinedKeepsOrderOfBothStreams) {
  auto cmd = platform::Cmd::Command("/bin/sh", {"-c", "echo one; echo two >&2; echo three"});
  auto [out, err] = combinedOutputOwned(*cmd, nullptr);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "one\ntwo\nthree\n");
}

TEST(OutputOwnedTest, LimitKeepsTheHeadAndDrainsTheRest) {
  // 19000 numbered lines are about 100 KiB; the program must still run to
  // its end (the rest is drained, not left to block it on a full pipe).
  const std::string all = numberedLines(19000);
  for (bool combined : {false, true}) {
    auto cmd = platform::Cmd::Command("/bin/sh", {"-c", "seq 1 19000; echo done >&2"});
    // Standard output alone fills the 1000 bytes, so "done" falls past the limit and both forms
    // return the same text.
    auto [out, err] = combined ? combinedOutputOwned(*cmd, nullptr, 1000) : outputOwned(*cmd, nullptr, 1000);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(out, all.substr(0, 1000)) << combined;
  }
}

// The background sleep inherits standard output and keeps the pipe open after the shell has
// exited. The wait must end through WaitDelay; the 10 s bound is generous but still well below the
// 30 s sleep.
TEST(RunOwnedTest, GrandchildHoldingPipeIsCutAtWaitDelayAndKilled) {
  auto cmd = platform::Cmd::Command("/bin/sh", {"-c", "echo v1.2.3; sleep 30 & exit 0"});
  cmd->WaitDelay = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto [out, err] = outputOwned(*cmd, nullptr);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(out, "v1.2.3\n");
  EXPECT_TRUE(Is(err, platform::ErrWaitDelay())) << err.Message();
  EXPECT_LT(elapsed, 10s);
  // The probe's tree is gone with it.
  int left = -1;
  // Killed processes can take a moment to vanish from the group, so this polls for up to about 5 s
  // (500 rounds of 10 ms). Starting left at -1 ensures at least one query.
  for (int i = 0; i < 500 && left != 0; ++i) {
    auto n = platform::ProcessGroupMembers(cmd->Pid());
    ASSERT_TRUE(n);
    left = *n;
    if (left) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(lookupProcessTree(*cmd), nullptr);
}

// WaitDelay is left unset and the default is written into the caller's command, where it can be
// read back.
TEST(RunOwnedTest, DefaultsWaitDelay) {
  auto cmd = platform::Cmd::Command("/bin/true");
  EXPECT_TRUE(runOwned(*cmd, nullptr));
  EXPECT_EQ(cmd->WaitDelay, kDefaultProbeWaitDelay);
}

}  // namespace
}  // namespace kelm::agent
