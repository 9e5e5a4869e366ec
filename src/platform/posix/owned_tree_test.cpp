#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/proc_scan.h"
#include "platform/posix/named_process_test_util.h"
#include "platform/process.h"
#include "support/local_checks.h"
#include "support/test_paths.h"

namespace kelm::platform {
namespace owned_tree_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Recorded = testing::NamedProcess;
using testing::EndsSoon;

Recorded record(const fs::path& pid_file) {
  std::ifstream in(pid_file);
  long pid = 0;
  in >> pid;
  return testing::Named(static_cast<pid_t>(pid));
}

class OwnedTreeEscapeTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Orphans come to this process, as they do to the daemon.
    ASSERT_TRUE(BecomeChildSubreaper());
    std::string tmpl = (fs::temp_directory_path() / "kelm-tree-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the leader of escaping_tree in an owned tree and waits until its
  // sleeper, which left the leader's group, runs.
  void startLeader(std::unique_ptr<Cmd>& cmd, std::unique_ptr<OwnedTree>& tree) {
    cmd = Cmd::Command("/bin/sh", {std::string(KELM_FIXTURES_DIR) + "/escaping_tree/leader.sh"});
    auto env = Environ();
    env.push_back("TREE_DIR=" + dir_.string());
    env.push_back(std::string("TREE_ESCAPE=") + GetParam());
    cmd->Env = env;
    PrepareOwnedStart(cmd->SysProcAttr);
    auto out = cmd->StdoutPipe();
    ASSERT_TRUE(out);
    ASSERT_TRUE(cmd->Start());
    auto owned = OwnedTree::Own(*cmd);
    ASSERT_TRUE(owned) << owned.error().Message();
    tree = std::move(*owned);
    char buf[16];
    auto n = (*out)->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "the leader never got ready";
  }

  fs::path dir_;
};

TEST_P(OwnedTreeEscapeTest, TerminateEndsDescendantsThatLeftTheGroup) {
  // The same command line outside the tree must survive.
  auto outside = Cmd::Command("/bin/sh", {"-c", "exec sleep 301"});
  ASSERT_TRUE(outside->Start());

  std::unique_ptr<Cmd> cmd;
  std::unique_ptr<OwnedTree> tree;
  ASSERT_NO_FATAL_FAILURE(startLeader(cmd, tree));

  Recorded sleeper = record(dir_ / "sleeper");
  ASSERT_TRUE(sleeper.running());
  auto sleeper_info = ReadProcInfo(sleeper.pid);
  ASSERT_TRUE(sleeper_info);
  EXPECT_NE(sleeper_info->pgid, cmd->Pid()) << "the sleeper should have left the group";
  auto count = tree->ActiveProcesses();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);  // the leader and the sleeper; the escaped child has exited

  ASSERT_TRUE(tree->Terminate(1));
  auto st = cmd->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: killed");
  EXPECT_TRUE(EndsSoon(sleeper));
  count = tree->ActiveProcesses();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);

  auto outside_info = ReadProcInfo(outside->Pid());
  ASSERT_TRUE(outside_info);
  EXPECT_TRUE(outside_info->alive());
  EXPECT_FALSE(outside->exited());
  (void)outside->Kill();
  (void)outside->Wait();
}

// A descendant that left the leader's group and session is ended with the
// rest; the leader alone runs on, until the tree is ended.
TEST_P(OwnedTreeEscapeTest, SignalAllButEndsDescendantsThatLeftTheGroupAndKeepsTheLeader) {
  std::unique_ptr<Cmd> cmd;
  std::unique_ptr<OwnedTree> tree;
  ASSERT_NO_FATAL_FAILURE(startLeader(cmd, tree));
  Recorded sleeper = record(dir_ / "sleeper");
  ASSERT_TRUE(sleeper.running());
  Recorded leader = testing::Named(cmd->Pid());
  ASSERT_TRUE(leader.running());

  auto st = tree->SignalAllBut(cmd->Pid(), SIGKILL);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(EndsSoon(sleeper));
  EXPECT_TRUE(leader.running());
  auto count = tree->ActiveProcesses();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);

  ASSERT_TRUE(tree->Terminate(1));
  auto waited = cmd->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "signal: killed");
}

INSTANTIATE_TEST_SUITE_P(Escapes, OwnedTreeEscapeTest,
                         ::testing::Values("setsid", "perl -e setpgrp(0,0);exec(@ARGV)or(die)"),
                         [](const auto& info) { return info.index == 0 ? "NewSession" : "NewProcessGroup"; });

TEST(OwnedTreeTest, ReapedLeaderLeavesNothingToSignalAndAdoptedOrphansAreReaped) {
  ASSERT_TRUE(BecomeChildSubreaper());
  // The leader exits at once, leaving an orphan that ends a moment later:
  // the orphan is this process's to reap, the leader's id is no longer a
  // group the tree may signal.
  auto cmd = Cmd::Command("/bin/sh", {"-c", "(sleep 0.05 >/dev/null & echo $!) ; exit 0"});
  auto out = std::make_shared<BufferWriter>();
  cmd->Stdout = out;
  PrepareOwnedStart(cmd->SysProcAttr);
  ASSERT_TRUE(cmd->Start());
  auto tree = OwnedTree::Own(*cmd);
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_TRUE(cmd->Wait());
  const pid_t orphan = static_cast<pid_t>(std::stol(out->String()));
  // Once the orphan has ended it is this process's zombie. A scan that
  // begins after that finds nothing active and reaps it on the way (one
  // that was already under way when it ended leaves it to the next).
  ASSERT_TRUE(kelm::test::Eventually([&] {
    auto p = ReadProcInfo(orphan);
    return p && !p->alive() && p->ppid == ::getpid();
  })) << "orphan " << orphan << " never became this process's zombie";
  auto left = (*tree)->ActiveProcesses();
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
  auto gone = ReadProcInfo(orphan);
  EXPECT_TRUE(!gone || gone->ppid != ::getpid()) << "orphan " << orphan << " left as a zombie";
  EXPECT_TRUE((*tree)->Terminate(1));
  EXPECT_TRUE((*tree)->Signal(SIGTERM));
}

}  // namespace
}  // namespace owned_tree_test
}  // namespace kelm::platform
