/*
 * Runs reapOrphanedTrees against real sleep processes and real record files in a temporary folder.
 * A process is tied to its record by a random cookie, set in its environment and written to a
 * .tree file. The first daemon must end the recorded process, clear the folder and keep its lock;
 * a second daemon on that folder must then leave a new record and its process alone.
 */
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/logger.h"
#include "daemon/test_env.h"
#include "platform/proc_scan.h"
#include "platform/process.h"
#include "platform/tree_record.h"
#include "support/local_checks.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace orphan_trees_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OrphanTreesTest : public testing::DaemonEnvTest {
 protected:
  // A successful reap ends by switching tree recording on for the whole process, so it is switched
  // off here before a later test starts children.
  void TearDown() override {
    platform::DisableTreeRecord();
    testing::DaemonEnvTest::TearDown();
  }
  std::shared_ptr<Daemon> NewDaemon(const std::string& recordDir) {
    Config cfg;
    cfg.ServerBaseURL = "https://api.example.test/";
    cfg.Profile = "dev";
    cfg.DaemonID = "0190b7a4-5d2e-7c3a-9f10-2b3c4d5e6f70";
    auto d = New(cfg, NewWriterLoggerDefault("daemon", [this](std::string_view l) {
                   std::lock_guard g(mu);
                   log += l;
                 }));
    // Must be set before reapOrphanedTrees, which returns at once while it is empty.
    d->ownedTreeRecordDir = recordDir;
    return d;
  }
  std::string Log() {
    std::lock_guard g(mu);
    return log;
  }
  std::mutex mu;
  std::string log;
};

// A process that an earlier daemon's agent left: it carries the tree's
// cookie and runs in a session of its own.
struct Leftover {
  std::unique_ptr<platform::Cmd> cmd;
  // 16 random bytes give 32 hex digits, so one leftover's record cannot match the other's process.
  std::string cookie = HexEncode(RandomBytes(16));
  Leftover() {
    cmd = platform::Cmd::Command("/bin/sleep", {"300"});
    auto env = platform::Environ();
    env.push_back(std::string(platform::kTreeCookieVar) + "=" + cookie);
    cmd->Env = env;
    cmd->SysProcAttr.new_session = true;
  }
  // A killed child stays in the process table until Wait, so finding an entry is not enough.
  bool running() const {
    auto p = platform::ReadProcInfo(cmd->Pid());
    return p && p->alive();
  }
};

TEST_F(OrphanTreesTest, StartEndsRecordedTreesOnceAndASecondDaemonKeepsOff) {
  kelm::test::TempDir root;
  const std::string dir = (root / "owned-trees");
  fs::create_directories(dir);
  Leftover first, second;
  ASSERT_TRUE(first.cmd->Start());
  ASSERT_TRUE(second.cmd->Start());
  // Only the first leftover is recorded, with zeros beside its cookie.
  std::ofstream(dir + "/" + first.cookie + ".tree") << platform::FormatTreeRecord({first.cookie, 0, 0});
  std::ofstream(dir + "/broken.tree") << "kelm-owned-tree 1 ";

  auto d = NewDaemon(dir);
  d->reapOrphanedTrees();
  EXPECT_TRUE(kelm::test::Eventually([&] { return !first.running(); }));
  EXPECT_NE(Log().find("ended orphaned process tree"), std::string::npos) << Log();
  EXPECT_NE(Log().find("cookie=" + first.cookie), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists(dir + "/broken.tree"));
  EXPECT_FALSE(fs::exists(dir + "/" + first.cookie + ".tree"));

  // The running daemon holds the record: a second one for the same folder
  // must not end the first one's trees.
  std::ofstream(dir + "/" + second.cookie + ".tree") << platform::FormatTreeRecord({second.cookie, 0, 0});
  {
    // Both daemons write to this log.
    std::lock_guard g(mu);
    log.clear();
  }
  // d is still alive and holds the lock, so this attempt is refused even within one process.
  auto other = NewDaemon(dir);
  other->reapOrphanedTrees();
  EXPECT_NE(Log().find("held by another process"), std::string::npos) << Log();
  // Gives a wrongly sent kill time to take effect before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(second.running());
  EXPECT_TRUE(fs::exists(dir + "/" + second.cookie + ".tree"));
  (void)second.cmd->Kill();
  (void)second.cmd->Wait();
  (void)first.cmd->Wait();
}

}  // namespace
}  // namespace orphan_trees_test
}  // namespace kelm::daemon
