// How a detached child ended reaches the caller, and killing one process by
// id.

#include <signal.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace kelm::platform {
namespace detached_exit_test {
namespace {

using namespace std::chrono_literals;

// Runs script under /bin/sh and turns the on_exit callback into a return value. The promise is
// shared with the callback, which keeps it alive however long the callback itself is kept.
Error runDetached(const std::string& script) {
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  DetachedSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"sh", "-c", script};
  spec.on_exit = [done](Error e) { done->set_value(std::move(e)); };
  auto pid = StartDetached(spec);
  EXPECT_TRUE(pid) << (pid ? "" : pid.error().Message());
  if (!pid) return Errorf("not started");
  // A child that hangs is killed after ten seconds; the get() below then waits for the exit report
  // which that kill brings about.
  if (result.wait_for(10s) != std::future_status::ready) {
    (void)KillProcess(*pid);
    ADD_FAILURE() << "no exit reported";
    return result.get();
  }
  return result.get();
}

// A clean exit arrives as an empty Error, which tests false. In the last script $$ is the shell's
// own id, so the shell kills itself and the report carries a signal instead of an exit code.
TEST(DetachedExitTest, ReportsTheExitStatus) {
  EXPECT_FALSE(runDetached("exit 0"));
  Error three = runDetached("exit 3");
  const auto* e = As<ExitError>(three);
  ASSERT_NE(e, nullptr) << three.Message();
  EXPECT_EQ(e->ExitCode(), 3);
  EXPECT_EQ(three.Message(), "exit status 3");
  Error killed = runDetached("kill -9 $$");
  ASSERT_NE(As<ExitError>(killed), nullptr) << killed.Message();
  EXPECT_EQ(As<ExitError>(killed)->Signal(), SIGKILL);
  EXPECT_EQ(killed.Message(), "signal: killed");
}

// To kill(2), 0 means the caller's own process group, -1 every process it may signal, and -12345
// the group 12345. KillProcess must turn these down with EINVAL, or one bad id would hit many
// processes.
TEST(KillProcessTest, KillsOneProcessAndRefusesGroupIds) {
  for (pid_t bad : {0, -1, -12345}) {
    auto st = KillProcess(bad);
    ASSERT_FALSE(st) << bad;
    ASSERT_NE(As<ErrnoError>(st.error()), nullptr);
    EXPECT_EQ(As<ErrnoError>(st.error())->code(), EINVAL);
  }
  auto c = Cmd::Command("sleep", {"300"});
  ASSERT_TRUE(c->Start());
  EXPECT_TRUE(KillProcess(c->Pid()));
  auto waited = c->Wait();
  ASSERT_FALSE(waited);
  ASSERT_NE(As<ExitError>(waited.error()), nullptr);
  EXPECT_EQ(As<ExitError>(waited.error())->Signal(), SIGKILL);
}

}  // namespace
}  // namespace detached_exit_test
}  // namespace kelm::platform
