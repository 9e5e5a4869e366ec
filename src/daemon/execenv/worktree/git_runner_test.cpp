#include "daemon/execenv/worktree/git_runner.h"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "support/local_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace worktree_git_runner_test {
namespace {

namespace fs = std::filesystem;

class GitRunnerTest : public ::testing::Test {
 protected:
  GitRunnerTest()
      : env_({{"HOME", tmp_.str()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", (tmp_.path() / "gc").string()}}) {}
  void SetUp() override {
    if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(repo_);
    EXPECT_TRUE(runGitTrimmed(Background(), repo_.string(), {"init", "-q"}));
  }

  kelm::test::TempDir tmp_{"kelm-git-runner-"};
  kelm::test::ScopedEnv env_;
  fs::path repo_ = tmp_.path() / "repo";
};

// A git that never ends is killed at the deadline, timed on the clock.
TEST_F(GitRunnerTest, HangingGitIsKilledAtTheDeadline) {
  const fs::path bin = tmp_.path() / "bin";
  testing::writeText(bin / "git", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  kelm::test::ScopedEnv onPath({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});

  FakeClock clock;
  setGitRunnerClockForTesting(&clock);
  auto run = std::async(std::launch::async, [&] { return runGitTrimmed(Background(), repo_.string(), {"status"}); });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(kGitRunTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  // Killing ends the pipes too; should a pipe stay open, the wait for it is
  // on the fake clock as well.
  while (run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock.Advance(kGitPipeWait);
  auto got = run.get();
  setGitRunnerClockForTesting(nullptr);
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace worktree_git_runner_test
}  // namespace kelm::daemon::execenv
