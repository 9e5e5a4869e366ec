#include "platform/tree_record.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "platform/proc_scan.h"
#include "platform/process.h"
#include "platform/posix/named_process_test_util.h"
#include "platform/test_util.h"

namespace kelm::platform {
namespace tree_record_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScratchDir;

constexpr const char* kCookie = "0123456789abcdef0123456789abcdef";

TEST(TreeRecordFormatTest, RoundTripsAndRefusesDamage) {
  RecordedTree t{kCookie, 4242, 987654321};
  auto back = ParseTreeRecord(FormatTreeRecord(t));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->cookie, t.cookie);
  EXPECT_EQ(back->leader, 4242);
  EXPECT_EQ(back->leader_start, 987654321u);
  auto cookieOnly = ParseTreeRecord(FormatTreeRecord(RecordedTree{kCookie, 0, 0}));
  ASSERT_TRUE(cookieOnly);
  EXPECT_EQ(cookieOnly->leader, 0);

  const std::string good = FormatTreeRecord(t);
  for (std::string bad : {
           std::string(),
           good.substr(0, good.size() - 1),          // no newline: cut short
           good.substr(0, good.size() / 2),          // cut in the middle
           good + good,                              // two records
           std::string("kelm-owned-tree 2 ") + kCookie + " 1 1\n",  // the second form without its cgroup
           std::string("kelm-owned-tree 3 ") + kCookie + " 1 1\n",  // unknown version
           std::string("kelm-owned-tree 1 ") + "0123456789ABCDEF0123456789ABCDEF 1 1\n",
           std::string("kelm-owned-tree 1 ../../etc 1 1\n"),
           std::string("kelm-owned-tree 1 ") + kCookie + " -5 1\n",
           std::string("kelm-owned-tree 1 ") + kCookie + " 12 0\n",  // a leader needs its start time
           std::string("kelm-owned-tree 1 ") + kCookie + " 12 1x\n",
           std::string("\0\0\0\0", 4),
       }) {
    EXPECT_FALSE(ParseTreeRecord(bad)) << "accepted: " << bad;
  }
}

// A tree with a cgroup: the path runs to the end of the line, and it must
// be the cookie's own cgroup, so that a record never leads a successor to
// end and remove another cgroup.
TEST(TreeRecordFormatTest, ACgroupIsRecordedOnlyAsTheTreesOwn) {
  const std::string own = std::string("/sys/fs/cgroup/user.slice/my app.scope/kelm-tree-") + kCookie;
  RecordedTree t{kCookie, 4242, 987654321, own};
  EXPECT_EQ(FormatTreeRecord(t), std::string("kelm-owned-tree 2 ") + kCookie + " 4242 987654321 " + own + "\n");
  auto back = ParseTreeRecord(FormatTreeRecord(t));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->cgroup, own);
  EXPECT_EQ(back->leader, 4242);
  auto before = ParseTreeRecord(FormatTreeRecord(RecordedTree{kCookie, 0, 0, own}));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->cgroup, own);
  EXPECT_EQ(ParseTreeRecord(FormatTreeRecord(RecordedTree{kCookie, 1, 1}))->cgroup, "");

  const std::string other = "0123456789abcdef0123456789abcde0";
  for (std::string path : {
           std::string("/sys/fs/cgroup/kelm-tree-") + other,       // another tree's
           std::string("/sys/fs/cgroup/system.slice"),             // not a tree's at all
           std::string("sys/fs/cgroup/kelm-tree-") + kCookie,      // relative
           std::string("/sys/fs/cgroup/../kelm-tree-") + kCookie,  // climbs
           std::string("/sys/fs/cgroup//kelm-tree-") + kCookie,
           std::string("/sys/fs/cgroup/kelm-tree-") + kCookie + "/",
           std::string(""),
       }) {
    const std::string text = std::string("kelm-owned-tree 2 ") + kCookie + " 1 1 " + path + "\n";
    EXPECT_FALSE(ParseTreeRecord(text)) << "accepted: " << text;
  }
}

using Seen = testing::NamedProcess;
inline Seen seen(pid_t pid) { return testing::Named(pid); }
using testing::EndsSoon;

// A group leader with one child of its own, neither carrying a tree cookie:
// only the recorded pid and start time can lead to them.
struct Family {
  std::unique_ptr<Cmd> cmd;
  Seen leader, child;

  explicit Family(std::vector<std::string> extraEnv = {}) {
    cmd = Cmd::Command("/bin/sh", {"-c", "sleep 300 >/dev/null & echo $!; exec sleep 301 >/dev/null"});
    auto env = Environ();
    for (auto& e : extraEnv) env.push_back(e);
    cmd->Env = env;
    cmd->SysProcAttr.new_process_group = true;
    auto out = cmd->StdoutPipe();
    if (!out || !cmd->Start()) return;
    std::string line;
    char buf[32];
    while (line.find('\n') == std::string::npos) {
      auto n = (*out)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      line.append(buf, *n);
    }
    leader = seen(cmd->Pid());
    child = seen(static_cast<pid_t>(std::atol(line.c_str())));
  }
  ~Family() {
    if (cmd && cmd->started()) {
      ::kill(-cmd->Pid(), SIGKILL);
      ::kill(child.pid, SIGKILL);
      (void)cmd->Wait();
    }
  }
  bool ok() const { return leader.running() && child.running(); }
};

void writeRecord(const fs::path& dir, const RecordedTree& t) {
  std::ofstream(dir / (t.cookie + ".tree")) << FormatTreeRecord(t);
}

TEST(TreeRecordReapTest, EndsATreeWhoseLeaderMatchesAndLeavesAReusedPidAlone) {
  ScratchDir dir("kelm-tree-record-");
  ASSERT_TRUE(dir.ok());
  Family recorded, reused;
  ASSERT_TRUE(recorded.ok() && reused.ok());
  writeRecord(dir.path(), {HexEncode(RandomBytes(16)), recorded.leader.pid, recorded.leader.start});
  // The same pid under another start time is a process that took the pid
  // after the recorded one ended: neither it nor its child may be touched.
  writeRecord(dir.path(), {HexEncode(RandomBytes(16)), reused.leader.pid, reused.leader.start + 1});

  auto report = ReapRecordedTrees(dir.path().string(), 5s);
  EXPECT_TRUE(report.problems.empty()) << report.problems.front().Message();
  ASSERT_EQ(report.ended.size(), 1u);
  EXPECT_EQ(report.ended[0].tree.leader, recorded.leader.pid);
  EXPECT_EQ(report.ended[0].killed, 2);
  EXPECT_TRUE(report.ended[0].gone);
  EXPECT_EQ(report.cleared, 2);
  EXPECT_TRUE(EndsSoon(recorded.leader));
  EXPECT_TRUE(EndsSoon(recorded.child));
  EXPECT_TRUE(reused.ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TreeRecordReapTest, FindsMembersByCookieWhenNoLeaderWasRecorded) {
  ScratchDir dir("kelm-tree-record-");
  ASSERT_TRUE(dir.ok());
  const std::string cookie = HexEncode(RandomBytes(16));
  Family carriers({std::string(kTreeCookieVar) + "=" + cookie});
  Family stranger;
  ASSERT_TRUE(carriers.ok() && stranger.ok());
  // Only the cookie was recorded (the daemon died between writing the
  // record and the spawn's return).
  writeRecord(dir.path(), {cookie, 0, 0});
  auto report = ReapRecordedTrees(dir.path().string(), 5s);
  ASSERT_EQ(report.ended.size(), 1u);
  EXPECT_EQ(report.ended[0].killed, 2);
  EXPECT_TRUE(EndsSoon(carriers.leader));
  EXPECT_TRUE(EndsSoon(carriers.child));
  EXPECT_TRUE(stranger.ok());
}

TEST(TreeRecordReapTest, DamagedFilesAreReportedAndClearedWithoutHarm) {
  ScratchDir dir("kelm-tree-record-");
  ASSERT_TRUE(dir.ok());
  Family bystander;
  ASSERT_TRUE(bystander.ok());
  const std::string whole = FormatTreeRecord({kCookie, bystander.leader.pid, bystander.leader.start});
  std::ofstream(dir.path() / "half.tree") << whole.substr(0, 30);
  std::ofstream(dir.path() / "empty.tree");
  std::ofstream(dir.path() / "noise.tree") << std::string(10000, 'x');
  // An interrupted write of the bystander's record: never renamed into
  // place, so it names no tree and is only removed.
  std::ofstream(dir.path() / ".owned-tree-abc.tmp") << whole;
  std::ofstream(dir.path() / "README") << "not ours";
  fs::create_directory(dir.path() / "sub.tree");

  auto report = ReapRecordedTrees(dir.path().string(), 5s);
  EXPECT_TRUE(report.ended.empty());
  EXPECT_GE(report.problems.size(), 4u);
  EXPECT_TRUE(bystander.ok());
  EXPECT_TRUE(fs::exists(dir.path() / "README"));
  EXPECT_FALSE(fs::exists(dir.path() / "half.tree"));
  EXPECT_FALSE(fs::exists(dir.path() / "noise.tree"));
  EXPECT_FALSE(fs::exists(dir.path() / ".owned-tree-abc.tmp"));

  auto none = ReapRecordedTrees((dir.path() / "missing").string(), 1s);
  EXPECT_TRUE(none.problems.empty());
  EXPECT_EQ(none.cleared, 0);
}

// What a daemon killed outright leaves: the record of a live owned tree,
// whose members include one that started a session of its own. A copy of
// the record stands in for the file the dead process could not remove.
TEST(TreeRecordReapTest, RecordsOwnedTreesAndASuccessorEndsWhatWasLeft) {
  ScratchDir dir("kelm-tree-record-");
  ASSERT_TRUE(dir.ok());
  const fs::path live = dir.path() / "live", left = dir.path() / "left";
  ASSERT_TRUE(EnableTreeRecord(live.string()));
  struct Off {
    ~Off() { DisableTreeRecord(); }
  } off;

  auto cmd = Cmd::Command("/bin/sh", {"-c", "setsid sleep 300 >/dev/null & echo $!; exec sleep 301 >/dev/null"});
  PrepareOwnedStart(cmd->SysProcAttr);
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(cmd->Start());
  std::string line;
  char buf[32];
  while (line.find('\n') == std::string::npos) {
    auto n = (*out)->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    line.append(buf, *n);
  }
  Seen leader = seen(cmd->Pid()), escaped = seen(static_cast<pid_t>(std::atol(line.c_str())));
  const fs::path file = live / (cmd->SysProcAttr.owned_tree_cookie + ".tree");
  auto text = ReadFile(file.string());
  ASSERT_TRUE(text) << "no record for a started tree";
  auto rec = ParseTreeRecord(*text);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->leader, cmd->Pid());
  EXPECT_EQ(rec->leader_start, leader.start);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  fs::create_directory(left);
  fs::copy_file(file, left / file.filename());
  {
    auto tree = OwnedTree::Own(*cmd);
    ASSERT_TRUE(tree);
    // The process "dies" here: its tree is never released by it.
    auto report = ReapRecordedTrees(left.string(), 5s);
    ASSERT_EQ(report.ended.size(), 1u);
    EXPECT_EQ(report.ended[0].killed, 2);
    EXPECT_TRUE(report.ended[0].gone);
    EXPECT_TRUE(EndsSoon(leader));
    EXPECT_TRUE(EndsSoon(escaped));
    EXPECT_TRUE(fs::is_empty(left));
    cmd.reset();  // the tree still holds the record
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file)) << "a released tree keeps its record";
  EXPECT_TRUE(fs::is_empty(live));
}

}  // namespace
}  // namespace tree_record_test
}  // namespace kelm::platform
