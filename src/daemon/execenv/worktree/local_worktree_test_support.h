#pragma once
// Test fixture of the local worktree tests: real git in a temporary
// repository with one commit, HOME and git's global configuration pointed
// into the temporary tree so no user or system configuration is read.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "daemon/execenv/worktree/git_runner.h"
#include "daemon/execenv/worktree/local_worktree_branch.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "support/local_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv::testing {

namespace fs = std::filesystem;

inline constexpr const char* kTaskID = "5d9f0c3e-0000-4000-8000-00000000b002";

class LocalWorktreeBranchTest : public ::testing::Test {
 protected:
  LocalWorktreeBranchTest()
      : env_({{kelm::test::kHomeVar, (tmp_.path() / "home").string()},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_CONFIG_GLOBAL", (tmp_.path() / "home" / "gitconfig").string()},
              {"GIT_AUTHOR_NAME", std::nullopt},
              {"GIT_AUTHOR_EMAIL", std::nullopt},
              {"GIT_COMMITTER_NAME", std::nullopt},
              {"GIT_COMMITTER_EMAIL", std::nullopt},
              {"EMAIL", std::nullopt}}) {}

  void SetUp() override {
    if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(tmp_.path() / "home");
    fs::create_directories(repo_);
    run({"init", "-q", "-b", "main"});
    commitFile("README", "hello\n");
    head_ = run({"rev-parse", "HEAD"});
  }

  std::string run(const std::vector<std::string>& args, const std::string& dir = {}) {
    auto out = runGitTrimmed(Background(), dir.empty() ? repo_.string() : dir, args);
    EXPECT_TRUE(out) << args[0] << ": " << (out ? "" : out.error().Message());
    return out ? *out : std::string();
  }
  // A commit of the test's own, with an identity of its own.
  std::string commitFile(const std::string& name, const std::string& content, const std::string& dir = {}) {
    const std::string d = dir.empty() ? repo_.string() : dir;
    writeText(fs::path(d) / name, content);
    run({"add", "-A"}, d);
    run({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--no-verify", "-m", "change " + name}, d);
    return run({"rev-parse", "HEAD"}, d);
  }

  LocalWorktreeParams params(const std::string& conversationKey = "ZQT-42") const {
    LocalWorktreeParams p;
    p.LocalPath = repo_.string();
    p.EnvRoot = (tmp_.path() / "root").string();
    p.AgentName = "Ada";
    p.TaskID = kTaskID;
    p.ConversationKey = conversationKey;
    p.WorkspaceID = "ws-1";
    p.AgentID = "agent-1";
    p.ConversationID = "issue-42";
    return p;
  }
  branchOwner owner() const { return {"ws-1", "agent-1", "issue-42"}; }
  // A snapshot of the user's state: a commit of its own on top of HEAD.
  std::string snapshot() {
    return run({"-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", head_ + "^{tree}", "-p", head_, "-m",
                "snapshot"});
  }

  kelm::test::TempDir tmp_{"kelm-local-wt-"};
  kelm::test::ScopedEnv env_;
  fs::path repo_ = tmp_.path() / "repo";
  std::string head_;
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger logger_{logs_};
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
};

}  // namespace kelm::daemon::execenv::testing
