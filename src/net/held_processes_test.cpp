// Tests of HeldProcesses in tests/support: a test ends the processes it
// still holds, never what holds an ended one's number now.

#include "support/held_processes.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_at_pid.h"

namespace kelm::test {
namespace held_processes_test {
namespace {

// A fake agent that waits until it is killed.
std::unique_ptr<platform::Cmd> startHanging() {
  auto cmd = platform::Cmd::Command(FakeAgentBinary("stream"));
  std::vector<std::string> env = platform::Environ();
  env.push_back(std::string(kFakeAgentScenarioVar) + R"(=[{"hang": true}])");
  cmd->Env = env;
  EXPECT_TRUE(cmd->Start());
  return cmd;
}

// Whether the command ended by a kill (Windows: the kill's exit code).
bool endedByKill(platform::Cmd& cmd) {
  Status st = cmd.Wait();
  if (st) return false;
  const auto* ee = As<platform::ExitError>(st.error());
#ifdef _WIN32
  return ee != nullptr && ee->ExitCode() != 0;
#else
  return ee != nullptr && ee->Signal() == SIGKILL;
#endif
}

// What is held and still runs is ended; what has ended is left alone; an
// id whose process was collected is not held.
TEST(HeldProcessesTest, EndsOnlyWhatItHoldsAndStillRuns) {
  auto live = startHanging();
  auto gone = startHanging();
  ASSERT_TRUE(live->started() && gone->started());
  std::vector<pid_t> ended;
  {
    HeldProcesses held;
    ASSERT_TRUE(held.Hold(live->Pid()));
    ASSERT_TRUE(held.Hold(gone->Pid()));
    EXPECT_TRUE(held.Running(live->Pid()));
    EXPECT_TRUE(held.Running(gone->Pid()));
    EXPECT_FALSE(held.Running(platform::CurrentProcessID()));  // never held

    ASSERT_TRUE(gone->Kill());
    EXPECT_TRUE(endedByKill(*gone));
    EXPECT_FALSE(held.Running(gone->Pid()));
    held.End(gone->Pid());  // ended: nothing to do

#ifndef _WIN32
    // Collected: nothing to hold under its id. (Windows keeps the process
    // object while the command's handle to it is open.)
    EXPECT_FALSE(held.Hold(gone->Pid()));
#endif
    ended = held.EndAll();
    EXPECT_FALSE(held.Running(live->Pid())) << "nothing stays held";
  }
  EXPECT_EQ(ended, std::vector<pid_t>{live->Pid()});
  EXPECT_TRUE(endedByKill(*live));
}

TEST(HeldProcessesTest, EndingByIdAndAtTheEnd) {
  for (bool byId : {true, false}) {
    SCOPED_TRACE(byId ? "End(pid)" : "destroyed");
    auto cmd = startHanging();
    ASSERT_TRUE(cmd->started());
    {
      HeldProcesses held;
      ASSERT_TRUE(held.Hold(cmd->Pid()));
      if (byId) {
        held.End(cmd->Pid());
        EXPECT_TRUE(Eventually([&] { return !held.Running(cmd->Pid()); }));
      }
    }
    EXPECT_TRUE(endedByKill(*cmd));
  }
}

// The held process ended and was collected, and its number went to another
// process of this program: ending the held one, by id or at the end, leaves
// that other process running. A kill by number would end it.
TEST(HeldProcessesTest, AnEndedProcessNumberNamingAnotherProcessIsLeftAlone) {
  auto first = startHanging();
  ASSERT_TRUE(first->started());
  const pid_t pid = first->Pid();
  auto held = std::make_unique<HeldProcesses>();
  ASSERT_TRUE(held->Hold(pid));
  ASSERT_TRUE(first->Kill());
  ASSERT_TRUE(endedByKill(*first));

  std::string why;
  auto next = ProcessAtPid::Start(pid, &why);
  if (next == nullptr) GTEST_SKIP() << "cannot hand the ended process's id to another process: " << why;
  ASSERT_EQ(next->Pid(), pid);
  ASSERT_TRUE(platform::ProcessAlive(pid)) << "the number names a live process again";

  EXPECT_FALSE(held->Running(pid));
  held->End(pid);
  EXPECT_TRUE(held->EndAll().empty());
  held.reset();
  EXPECT_TRUE(next->Running()) << "the process that has the number now was killed";
}

}  // namespace
}  // namespace held_processes_test
}  // namespace kelm::test
