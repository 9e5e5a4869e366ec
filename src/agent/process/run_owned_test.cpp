/*
 * Checks the tail buffer on its own, then runs the collecting functions against a fake agent
 * program. A FakeProbe writes a JSON scenario into its folder and builds a Cmd that points the
 * agent at it through environment variables; the agent then prints, spawns or exits as told. The
 * large outputs are numbered lines, so a cut at the wrong byte shows up as a mismatch.
 */
#include "agent/process/run_owned.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/process/process_tree.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace run_owned_test {
namespace {

using namespace std::chrono_literals;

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
    // Four bytes of room let the cases reach each branch of Write: appending, trimming after an
    // append, and replacing the whole buffer.
    tailBuffer t(4);
    for (const auto& w : c.writes) {
      auto n = t.Write(w);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, w.size());
    }
    EXPECT_EQ(t.Bytes(), c.want);
  }
}

// For 19000 the text is 18 + 270 + 3600 + 45000 + 54006 = 102894 bytes (one to five digits plus a
// line feed each), just above 100 KiB.
std::string numberedLines(int count) {
  std::string s;
  for (int i = 1; i <= count; ++i) s += std::to_string(i) + "\n";
  return s;
}

// The fake stream agent playing scenario (kept in a file: a long scenario
// would pass the environment's size limit on Windows), recording into the
// same folder.
class FakeProbe {
 public:
  FakeProbe() = default;
  std::unique_ptr<platform::Cmd> Command(const nlohmann::json& scenario) {
    const std::string file = dir_ / "scenario.json";
    // The temporary stream is closed at the end of this statement, so the scenario is on disk
    // before the command can start. Each call overwrites the same file, so finish one command
    // before building the next.
    std::ofstream(file, std::ios::binary) << scenario.dump();
    auto cmd = platform::Cmd::Command(test::FakeAgentBinary("stream"));
    auto env = platform::Environ();
    env.push_back(std::string(test::kFakeAgentScenarioVar) + "=" + file);
    env.push_back(std::string(test::kFakeAgentRecordDirVar) + "=" + dir_.str());
    cmd->Env = env;
    return cmd;
  }
  // The pids of the grandchildren the scenario started.
  std::vector<pid_t> Grandchildren() const {
    std::vector<pid_t> pids;
    std::ifstream in(dir_ / "grandchildren.txt");
    // Extraction fails at once when the file is absent, which gives an empty list.
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

 private:
  test::TempDir dir_{"kelm-run-owned-"};
};

// Text for one step that writes it with a line feed: text less its last
// line feed.
std::string lineText(const std::string& text) { return text.substr(0, text.size() - 1); }

TEST(OutputOwnedTest, FailingProbeCarriesOnlyTheStderrTail) {
  // About 100 KiB of standard error, then exit status 1.
  FakeProbe probe;
  auto cmd = probe.Command(nlohmann::json::array(
      {{{"stdout_raw", "partial"}}, {{"stderr", lineText(numberedLines(19000))}}, {{"exit", 1}}}));
  auto [out, err] = outputOwned(*cmd, nullptr);
  EXPECT_EQ(out, "partial\n");
  ASSERT_TRUE(err);
  auto* exit_err = As<platform::ExitError>(err);
  ASSERT_NE(exit_err, nullptr) << err.Message();
  EXPECT_EQ(exit_err->ExitCode(), 1);
  std::string all = numberedLines(19000);
  ASSERT_GT(all.size(), 100u * 1024);
  EXPECT_EQ(exit_err->Stderr.size(), kProbeStderrTail);
  EXPECT_EQ(exit_err->Stderr, all.substr(all.size() - kProbeStderrTail));
  // Attaching the tail must not change the message that callers see.
  EXPECT_EQ(err.Message(), "exit status 1");
}

TEST(OutputOwnedTest, CallerStderrWriterIsKeptAndNotAttached) {
  FakeProbe probe;
  auto cmd = probe.Command(nlohmann::json::array({{{"stderr", "warn"}}, {{"exit", 2}}}));
  auto mine = std::make_shared<platform::BufferWriter>();
  // With a writer already set, outputOwned makes no tail buffer, so the exit error is left without
  // standard error text.
  cmd->Stderr = mine;
  auto [out, err] = outputOwned(*cmd, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(mine->String(), "warn\n");
  auto* exit_err = As<platform::ExitError>(err);
  ASSERT_NE(exit_err, nullptr);
  EXPECT_EQ(exit_err->Stderr, "");
}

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
  // A preset Stderr is refused only by the combined runner; outputOwned accepts one, which is why
  // no case expects an error for it.
  for (const auto& c : cases) {
    auto cmd = platform::Cmd::Command(test::FakeAgentBinary("stream"));
    auto w = std::make_shared<platform::BufferWriter>();
    if (c.set_stdout) cmd->Stdout = w;
    if (c.set_stderr) cmd->Stderr = w;
    auto [out, err] = c.combined ? combinedOutputOwned(*cmd, nullptr) : outputOwned(*cmd, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // The refusal has to come before the start, or a program would run with nobody collecting its
    // output.
    EXPECT_FALSE(cmd->started());
  }
}

TEST(OutputOwnedTest, CombinedKeepsOrderOfBothStreams) {
  FakeProbe probe;
  auto cmd =
      probe.Command(nlohmann::json::array({{{"stdout_raw", "one"}}, {{"stderr", "two"}}, {{"stdout_raw", "three"}}}));
  auto [out, err] = combinedOutputOwned(*cmd, nullptr);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "one\ntwo\nthree\n");
}

TEST(OutputOwnedTest, LimitKeepsTheHeadAndDrainsTheRest) {
  // 19000 numbered lines are about 100 KiB; the program must still run to
  // its end (the rest is drained, not left to block it on a full pipe).
  const std::string all = numberedLines(19000);
  FakeProbe probe;
  for (bool combined : {false, true}) {
    auto cmd = probe.Command(nlohmann::json::array({{{"stdout_raw", lineText(all)}}, {{"stderr", "done"}}}));
    auto [out, err] = combined ? combinedOutputOwned(*cmd, nullptr, 1000) : outputOwned(*cmd, nullptr, 1000);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(out, all.substr(0, 1000)) << combined;
  }
}

TEST(RunOwnedTest, GrandchildHoldingPipeIsCutAtWaitDelayAndKilled) {
  FakeProbe probe;
  auto cmd = probe.Command(nlohmann::json::array(
      {{{"stdout_raw", "v1.2.3"}}, {{"spawn", {{"sleep_ms", 30000}, {"hold_stdout", true}}}}, {{"exit", 0}}}));
  // The probe exits at once, but its grandchild keeps standard output open for 30 seconds, so only
  // this delay can end the wait early.
  cmd->WaitDelay = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto [out, err] = outputOwned(*cmd, nullptr);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(out, "v1.2.3\n");
  EXPECT_TRUE(Is(err, platform::ErrWaitDelay())) << err.Message();
  // Far below the grandchild's 30 seconds, yet wide enough for a slow machine.
  EXPECT_LT(elapsed, 10s);
  // The probe's tree is gone with it.
  const auto grandchildren = probe.Grandchildren();
  ASSERT_EQ(grandchildren.size(), 1u);
  bool alive = true;
  // A killed process may take a moment to disappear, so this polls for about five seconds (500
  // times 10 ms).
  for (int i = 0; i < 500 && alive; ++i) {
    alive = test::ProcessAlive(grandchildren[0]);
    if (alive) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive);
  // runOwned must also have released its record of the tree.
  EXPECT_EQ(lookupProcessTree(*cmd), nullptr);
}

TEST(RunOwnedTest, DefaultsWaitDelay) {
  FakeProbe probe;
  auto cmd = probe.Command(nlohmann::json::array());
  EXPECT_TRUE(runOwned(*cmd, nullptr));
  // The default is written into the caller's Cmd, where it stays visible after the run.
  EXPECT_EQ(cmd->WaitDelay, kDefaultProbeWaitDelay);
}

}  // namespace
}  // namespace run_owned_test
}  // namespace kelm::agent
