/*
 * Starts real shell children and checks that their whole trees end by signal, cancel, timeout or
 * release, that a context's watch follows them, and that failed starts and trees that cannot be
 * owned are handled. Most tests wait for a line of output before acting, so that the descendants
 * exist by then. They compare what the owned tree reports with what the system's process list
 * says. On Windows each test skips itself.
 */
#include "agent/process/process_tree.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/process/command.h"
#include "agent/process/run_owned.h"
#include "base/log.h"
#ifndef _WIN32
#include "platform/proc_scan.h"
#endif
#include "support/test_paths.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace process_tree_test {
namespace {
#ifndef _WIN32

using namespace std::chrono_literals;

// A child that starts two grandchildren and says so once both exist.
std::unique_ptr<platform::Cmd> treeCmd(const Context& ctx = Background()) {
  // The final wait keeps the shell alive beside its two sleeps, so the tree has three members
  // until something ends it.
  return platform::Cmd::CommandContext(ctx, "/bin/sh", {"-c", "sleep 30 & sleep 30 & echo ready; wait"});
}

// Read blocks until the child writes, which makes it the synchronisation point. A failed ASSERT
// leaves only this helper; the calling test goes on.
void awaitReady(platform::Cmd& cmd, const std::shared_ptr<platform::PipeReader>& out) {
  char buf[16];
  auto n = out->Read(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0) << "child of pid " << cmd.Pid() << " said nothing";
}
#endif

TEST(ProcessTreeTest, SignalEndsWholeTreeAndLateSignalIsHarmless) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree is started through /bin/sh and checked through /proc; the owned tree's Windows half (a job object) is tested by platform_test's SharedProcessTest";
#else
  auto cmd = treeCmd();
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(startOwnedProcessTree(*cmd, nullptr));
  awaitReady(*cmd, *out);
  auto tree = lookupProcessTree(*cmd);
  ASSERT_NE(tree, nullptr);
  auto n = tree->activeProcesses();
  ASSERT_TRUE(n);
  // The shell and its two sleeps.
  EXPECT_EQ(*n, 3);
  // With no time allowed there is a single query, which finds live members and gives false.
  EXPECT_FALSE(waitProcessGroupGone(*cmd, 0s));

  signalProcessGroup(*cmd, SIGKILL);
  // Called before Wait, so the tree has to read as empty without the test having reaped the shell.
  EXPECT_TRUE(waitProcessGroupGone(*cmd, 5s));
  auto st = cmd->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: killed");

  releaseProcessGroup(*cmd);
  EXPECT_EQ(lookupProcessTree(*cmd), nullptr);
  // After release: no tree to wait for, and a late signal finds the child
  // already reaped.
  EXPECT_FALSE(waitProcessGroupGone(*cmd, 0s));
  // With the record gone this goes to the command itself, and the second release returns at once.
  signalProcessGroup(*cmd, SIGKILL);
  releaseProcessGroup(*cmd);
#endif
}

TEST(ProcessTreeTest, CancelHookOnContextEndsGrandchildren) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree is started through /bin/sh and checked through /proc; the owned tree's Windows half (a job object) is tested by platform_test's SharedProcessTest";
#else
  auto [ctx, cancel] = WithCancel(Background());
  auto cmd = treeCmd(ctx);
  // The hook is stored inside the command, so it takes a plain pointer; the command outlives it.
  platform::Cmd* raw = cmd.get();
  cmd->Cancel = [raw]() -> Error {
    signalProcessGroup(*raw, SIGKILL);
    return {};
  };
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(startOwnedProcessTree(*cmd, nullptr));
  awaitReady(*cmd, *out);
  // The shell's pid also names its process group, which allows a count of members that does not
  // depend on the tree's record.
  pid_t pgid = cmd->Pid();
  cancel();
  (void)cmd->Wait();
  EXPECT_TRUE(waitProcessGroupGone(*cmd, 5s));
  releaseProcessGroup(*cmd);
  auto left = platform::ProcessGroupMembers(pgid);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
#endif
}

TEST(ProcessTreeTest, ReleaseEndsWhatIsStillRunning) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree is started through /bin/sh and checked through /proc; the owned tree's Windows half (a job object) is tested by platform_test's SharedProcessTest";
#else
  auto cmd = treeCmd();
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(startOwnedProcessTree(*cmd, nullptr));
  awaitReady(*cmd, *out);
  pid_t pgid = cmd->Pid();
  // Nothing has been signalled yet, so the release alone must end all three processes. Wait comes
  // afterwards and still reports the shell's death as an error.
  releaseProcessGroup(*cmd);
  auto st = cmd->Wait();
  ASSERT_FALSE(st);
  int left = -1;
  // Starting from -1 guarantees at least one query; 500 rounds of 10 ms give the group about five
  // seconds to empty.
  for (int i = 0; i < 500 && left != 0; ++i) {
    auto n = platform::ProcessGroupMembers(pgid);
    ASSERT_TRUE(n);
    left = *n;
    if (left) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left, 0);
#endif
}

// The watch of a context counts the trees of commands bound to it (and to
// contexts derived from it) until their release has ended them; a wait on
// it returns at once when nothing counts, and at its limit otherwise.
TEST(ProcessTreeTest, AWatchCountsTheTreesOfItsContextUntilReleased) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree is started through /bin/sh; the owned tree's Windows half (a job object) is tested by platform_test's SharedProcessTest";
#else
  // Time on this clock moves only through Advance, so the hour-long limits below never pass by
  // themselves.
  FakeClock clock;
  auto watch = std::make_shared<processTreeWatch>();
  EXPECT_TRUE(watch->waitReleased(Background(), 1h, clock));  // nothing ever counted
  const Context runCtx = withProcessTreeWatch(Background(), watch);
  // WithoutCancel drops the cancellation but keeps the values, so the watch must be found through
  // two layers of derived contexts.
  auto [derived, cancel] = WithCancel(WithoutCancel(runCtx));
  auto watched = treeCmd(derived);
  auto other = treeCmd();  // not bound to the watch's context
  auto out = watched->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(startOwnedProcessTree(*watched, nullptr));
  ASSERT_TRUE(startOwnedProcessTree(*other, nullptr));
  awaitReady(*watched, *out);
  // Two trees are running, but only the one whose context carries the watch counts.
  EXPECT_EQ(watch->pending(), 1);

  // Not released: the wait gives up at its limit.
  std::thread advance([&] {
    // Waits until the timer of waitReleased is set. Advancing earlier would start the five seconds
    // after the jump, and the wait would never end.
    if (clock.BlockUntil(1)) clock.Advance(5s);
  });
  EXPECT_FALSE(watch->waitReleased(Background(), 5s, clock));
  // The helper must be finished with the clock before the next wait sets a timer on it.
  advance.join();

  // Released from another thread while a wait runs: the wait ends then,
  // with the tree's members gone.
  const pid_t pgid = watched->Pid();
  std::thread release([&] { releaseProcessGroup(*watched); });
  // Nobody advances the clock now, so this can return true only because the release dropped the
  // count.
  EXPECT_TRUE(watch->waitReleased(Background(), 1h, clock));
  release.join();
  EXPECT_EQ(watch->pending(), 0);
  auto left = platform::ProcessGroupMembers(pgid);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
  (void)watched->Wait();
  releaseProcessGroup(*other);
  (void)other->Wait();
  // Releasing the other tree must not touch this watch, so the count stays at 0 and does not go to
  // -1.
  EXPECT_EQ(watch->pending(), 0);
  cancel();
#endif
}

TEST(ProcessTreeTest, StartErrorIsReturnedUnchangedWithoutEntry) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree is started through /bin/sh and checked through /proc; the owned tree's Windows half (a job object) is tested by platform_test's SharedProcessTest";
#else
  // The start itself fails, before any tree is made, so there is nothing to release afterwards.
  auto cmd = platform::Cmd::Command("/nonexistent/agent-binary");
  auto st = startOwnedProcessTree(*cmd, nullptr);
  ASSERT_FALSE(st);
  // Finding the platform's own error type with its operation shows that the start error is passed
  // on as it was.
  auto* pe = As<platform::PathError>(st.error());
  ASSERT_NE(pe, nullptr) << st.error().Message();
  EXPECT_EQ(pe->op(), "fork/exec");
  EXPECT_EQ(lookupProcessTree(*cmd), nullptr);
  EXPECT_FALSE(waitProcessGroupGone(*cmd, 0s));
#endif
}

TEST(ProcessTreeTest, UnownableTreeIsLoggedAndRunGoesOn) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree is started through /bin/sh and checked through /proc; the owned tree's Windows half (a job object) is tested by platform_test's SharedProcessTest";
#else
  auto capture = std::make_shared<CaptureHandler>();
  Logger logger(capture);
  auto cmd = platform::Cmd::Command("/bin/sh", {"-c", "exit 0"});
  // A child in a session of its own cannot be owned as a process group.
  cmd->SysProcAttr.new_session = true;
  // The start still succeeds: losing ownership costs a warning, not the run.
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
  // No record was made, so the command needs no release; the shell has already exited by itself.
  EXPECT_EQ(lookupProcessTree(*cmd), nullptr);
#endif
}
#ifndef _WIN32

// A process named by pid and start time, so a reused pid never counts.
struct Recorded {
  pid_t pid = 0;
  uint64_t start = 0;
  // Both values must match. A process that is gone or cannot be read counts as not running.
  bool running() const {
    auto p = platform::ReadProcInfo(pid);
    return p && p->alive() && p->start_time == start;
  }
};

// When the file is missing or holds no number the pid stays 0, and the caller's check that the
// process runs is there to catch it.
Recorded recordPidFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  Recorded r{static_cast<pid_t>(pid), 0};
  if (auto p = platform::ReadProcInfo(r.pid)) r.start = p->start_time;
  return r;
}

// Every way a run ends, for a tree whose tool left the process group
// (tests/fixtures/escaping_tree): nothing of it may be alive afterwards,
// and a process outside it with the same command line is left alone.
#endif

TEST(ProcessTreeTest, EscapedDescendantsEndWithCancelTimeoutAndRelease) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree is started through /bin/sh and checked through /proc; the owned tree's Windows half (a job object) is tested by platform_test's SharedProcessTest";
#else
  enum class End { Cancel, Timeout, Release };
  // Both ways take the tool out of the shell's process group, where a signal to that group would
  // no longer reach it. With the three endings this makes six runs.
  const std::pair<const char*, const char*> escapes[] = {
      {"new session", "setsid"},
      {"new process group", "perl -e setpgrp(0,0);exec(@ARGV)or(die)"},
  };
  const std::pair<const char*, End> ends[] = {
      {"cancel", End::Cancel}, {"timeout", End::Timeout}, {"release", End::Release}};

  // exec replaces the shell, so the recorded pid is that of the sleep itself. It is started
  // without an owned tree and must survive all the runs.
  auto outside = platform::Cmd::Command("/bin/sh", {"-c", "exec sleep 301"});
  ASSERT_TRUE(outside->Start());
  auto outside_info = platform::ReadProcInfo(outside->Pid());
  ASSERT_TRUE(outside_info);
  Recorded bystander{outside->Pid(), outside_info->start_time};

  for (const auto& [escape_name, escape] : escapes) {
    for (const auto& [end_name, end] : ends) {
      SCOPED_TRACE(std::string(escape_name) + ", " + end_name);
      // A fresh directory per run keeps a pid file of an earlier run from being read by mistake.
      const std::filesystem::path dir = ::kelm::test::MakeTempDir("kelm-tree-");
      ASSERT_FALSE(dir.empty());

      FakeClock clock;
      auto [cancel_ctx, cancel] = WithCancel(Background());
      // The minute runs on the fake clock, so the timeout fires only in the run that advances it.
      auto [ctx, stop] = WithTimeout(cancel_ctx, std::chrono::minutes(1), clock);
      auto cmd = newRuntimeCmd(ctx, "/bin/sh", {std::string(KELM_FIXTURES_DIR) + "/escaping_tree/leader.sh"});
      auto env = platform::Environ();
      env.push_back("TREE_DIR=" + dir.string());
      env.push_back(std::string("TREE_ESCAPE=") + escape);
      cmd->Env = env;
      auto out = cmd->StdoutPipe();
      ASSERT_TRUE(out);
      ASSERT_TRUE(startOwnedProcessTree(*cmd, nullptr));
      // The pid file is read only after the script has reported, and the check below makes sure
      // the escaped process is alive before the run is ended.
      awaitReady(*cmd, *out);
      Recorded sleeper = recordPidFile(dir / "sleeper");
      ASSERT_TRUE(sleeper.running());

      switch (end) {
        case End::Cancel:
          cancel();
          break;
        case End::Timeout:
          // Exactly the timeout's length, which is enough for it to expire.
          clock.Advance(std::chrono::minutes(1));
          break;
        case End::Release:
          releaseProcessGroup(*cmd);
          // Release returns once nothing of the tree runs.
          EXPECT_FALSE(sleeper.running());
          break;
      }
      auto st = cmd->Wait();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "signal: killed");
      // After a release there is no record left, and waitProcessGroupGone would give false, so
      // this part is for the other two endings only.
      if (end != End::Release) {
        EXPECT_TRUE(waitProcessGroupGone(*cmd, std::chrono::seconds(5)));
        releaseProcessGroup(*cmd);
      }
      EXPECT_FALSE(sleeper.running());
      // Shows that the tree's members are found by belonging to it, not by their command line.
      EXPECT_TRUE(bystander.running());
      stop();
      std::error_code ec;
      // With an error code the removal does not throw, so a leftover file cannot fail the test.
      std::filesystem::remove_all(dir, ec);
    }
  }
  (void)outside->Kill();
  (void)outside->Wait();
#endif
}

TEST(ProcessTreeTest, ChildEnvironmentCarriesTheTreeCookie) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree is started through /bin/sh and checked through /proc; the owned tree's Windows half (a job object) is tested by platform_test's SharedProcessTest";
#else
  // Whatever environment the backend built, the cookie is added after it.
  auto cmd = platform::Cmd::Command("/bin/sh", {"-c", "echo \"$KELMTREE_COOKIES\""});
  // The variable already has a value, as it would when one owned tree is started from inside
  // another. The new cookie has to be joined to it after a colon, not replace it.
  cmd->Env = std::vector<std::string>{"PATH=/usr/bin:/bin", std::string(platform::kTreeCookieVar) + "=outer"};
  auto [out, err] = outputOwned(*cmd, nullptr);
  ASSERT_FALSE(err) << err.Message();
  // An empty cookie would make the comparison below prove nothing about it, so the test stops here
  // in that case.
  ASSERT_FALSE(cmd->SysProcAttr.owned_tree_cookie.empty());
  EXPECT_EQ(out, "outer:" + cmd->SysProcAttr.owned_tree_cookie + "\n");
#endif
}

}  // namespace
}  // namespace process_tree_test
}  // namespace kelm::agent
