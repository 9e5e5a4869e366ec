// Owned trees in the cgroup form: each test makes a cgroup of its own under
// this process's cgroup and lets trees be made there; where this machine
// offers no writable cgroup v2 subtree the tests skip and say why.

#include "platform/tree_cgroup.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "platform/fs.h"
#include "platform/proc_scan.h"
#include "platform/process.h"
#include "platform/posix/named_process_test_util.h"
#include "platform/tree_record.h"

namespace kelm::platform {
namespace tree_cgroup_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::EndsSoon;
using testing::Named;
using testing::NamedProcess;

// The cgroup v2 path of pid as /proc shows it ("0::/path").
std::string cgroupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return {};
}

std::vector<std::string> treeCgroupsIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with("kelm-tree-")) out.push_back(it->path().filename().string());
  }
  return out;
}

// Starts the shell script in an owned tree and reads its standard output
// up to "ready"; text gets what came before it.
void startUntilReady(const std::string& script, std::unique_ptr<Cmd>& cmd, std::unique_ptr<OwnedTree>& tree,
                     std::string& text) {
  cmd = Cmd::Command("/bin/sh", {"-c", script});
  PrepareOwnedStart(cmd->SysProcAttr);
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(cmd->Start());
  auto owned = OwnedTree::Own(*cmd);
  ASSERT_TRUE(owned) << owned.error().Message();
  tree = std::move(*owned);
  char buf[64];
  while (text.find("ready") == std::string::npos) {
    auto n = (*out)->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "the leader never got ready: " << text;
    text.append(buf, *n);
  }
}

class TreeCgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans come to this process, as they do to the daemon.
    ASSERT_TRUE(BecomeChildSubreaper());
    auto own = OwnCgroupDir();
    if (!own) GTEST_SKIP() << "no cgroup v2 here: " << own.error().Message();
    parent_ = *own + "/kelm-test-" + HexEncode(RandomBytes(6));
    if (::mkdir(parent_.c_str(), 0755) != 0) {
      std::string why = std::strerror(errno);
      parent_.clear();
      GTEST_SKIP() << "cannot make a cgroup under " << *own << ": " << why;
    }
    auto c = EnableTreeCgroups(parent_);
    if (c.form != "cgroup") GTEST_SKIP() << "cgroup form not usable: " << c.reason.Message();
    EXPECT_EQ(c.cgroup_dir, parent_);
    own_ = *own;
  }
  void TearDown() override {
    DisableTreeCgroups();
    if (!parent_.empty()) {
      EXPECT_EQ(treeCgroupsIn(parent_), std::vector<std::string>{}) << "tree cgroups left behind";
      for (const auto& name : treeCgroupsIn(parent_)) ::rmdir((parent_ + "/" + name).c_str());
      EXPECT_EQ(::rmdir(parent_.c_str()), 0) << std::strerror(errno);
    }
  }
  // The path of dir relative to the cgroup2 mount, as /proc/<pid>/cgroup
  // names it.
  std::string relative(const std::string& dir) const {
    std::string mine = cgroupOf(::getpid());
    return (mine == "/" ? "" : mine) + dir.substr(own_.size());
  }

  std::string own_, parent_;
};

// A tool that clears its environment and leaves the tree's session and
// parentage is still a member: the kernel keeps it in the tree's cgroup.
TEST_F(TreeCgroupTest, ADescendantThatClearsItsEnvironmentAndDetachesIsEnded) {
  struct Case {
    const char* name;
    const char* escape;  // run by a shell whose environment is empty; prints the escaped pid
  } cases[] = {
      {"double fork", "( /bin/sleep 300 </dev/null >/dev/null 2>&1 & echo $! )"},
      {"double fork and new session", "( /usr/bin/setsid /bin/sleep 300 </dev/null >/dev/null 2>&1 & echo $! )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Cmd> cmd;
    std::unique_ptr<OwnedTree> tree;
    std::string text;
    ASSERT_NO_FATAL_FAILURE(startUntilReady(std::string("/usr/bin/env -i /bin/sh -c '") + c.escape +
                                                "'; echo ready; exec /bin/sleep 301 </dev/null >/dev/null",
                                            cmd, tree, text));
    NamedProcess escaped = Named(static_cast<pid_t>(std::stol(text)));
    ASSERT_TRUE(escaped.running());
    auto info = ReadProcInfo(escaped.pid);
    ASSERT_TRUE(info);
    EXPECT_NE(info->ppid, cmd->Pid());
    EXPECT_FALSE(ProcessHasCookie(escaped.pid, cmd->SysProcAttr.owned_tree_cookie)) << "the escape kept the cookie";

    const std::string cg = parent_ + "/kelm-tree-" + cmd->SysProcAttr.owned_tree_cookie;
    EXPECT_EQ(cgroupOf(cmd->Pid()), relative(cg));
    EXPECT_EQ(cgroupOf(escaped.pid), relative(cg));
    auto count = tree->ActiveProcesses();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2);  // the leader and the escaped sleeper

    ASSERT_TRUE(tree->Terminate(1));
    auto st = cmd->Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "signal: killed");
    EXPECT_TRUE(EndsSoon(escaped));
    for (int i = 0; i < 500 && count && *count != 0; ++i) {
      std::this_thread::sleep_for(10ms);
      count = tree->ActiveProcesses();
    }
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0);
    // Released: the cgroup goes with the tree and the command.
    tree.reset();
    cmd.reset();
    EXPECT_FALSE(fs::exists(cg));
    // The killed orphan was adopted here and is reaped, not left a zombie.
    auto gone = ReadProcInfo(escaped.pid);
    EXPECT_TRUE(!gone || gone->ppid != ::getpid() || gone->start_time != escaped.start)
        << "orphan " << escaped.pid << " left as a zombie";
  }
}

// Only the cgroup holds a tool that cleared its environment and left the
// leader's session; it is ended while the leader runs on.
TEST_F(TreeCgroupTest, SignalAllButEndsAnEscapedToolAndKeepsTheLeader) {
  std::unique_ptr<Cmd> cmd;
  std::unique_ptr<OwnedTree> tree;
  std::string text;
  ASSERT_NO_FATAL_FAILURE(startUntilReady(
      "/usr/bin/env -i /bin/sh -c '( /usr/bin/setsid /bin/sleep 300 </dev/null >/dev/null 2>&1 & echo $! )'"
      "; echo ready; exec /bin/sleep 301 </dev/null >/dev/null",
      cmd, tree, text));
  NamedProcess escaped = Named(static_cast<pid_t>(std::stol(text)));
  ASSERT_TRUE(escaped.running());
  NamedProcess leader = Named(cmd->Pid());

  auto st = tree->SignalAllBut(cmd->Pid(), SIGKILL);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(EndsSoon(escaped));
  EXPECT_TRUE(leader.running());
  auto count = tree->ActiveProcesses();
  for (int i = 0; i < 500 && count && *count != 1; ++i) {
    std::this_thread::sleep_for(10ms);
    count = tree->ActiveProcesses();
  }
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
  EXPECT_TRUE(leader.running());

  ASSERT_TRUE(tree->Terminate(1));
  auto waited = cmd->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "signal: killed");
  tree.reset();
  cmd.reset();
}

// Start failures leave no cgroup behind, and the start error is the one
// posix_spawn gives.
TEST_F(TreeCgroupTest, AFailedStartLeavesNoCgroup) {
  const std::string noexec = parent_ + "/cgroup.procs";  // a file that is not executable
  struct Case {
    std::string name, path, dir, want;
  } cases[] = {
      {"missing program", "/nonexistent/prog", "", "fork/exec /nonexistent/prog: no such file or directory"},
      {"not executable", noexec, "", "fork/exec " + noexec + ": permission denied"},
      {"missing directory", "/bin/true", "/nonexistent-dir", "chdir /nonexistent-dir: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = Cmd::Command(c.path);
    cmd->Dir = c.dir;
    PrepareOwnedStart(cmd->SysProcAttr);
    auto st = cmd->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(treeCgroupsIn(parent_), std::vector<std::string>{});
  }
  // A started child gets its streams, working directory and arguments as
  // without a cgroup.
  auto cmd = Cmd::Command("/bin/sh", {"-c", "pwd; echo \"$0\" \"$KELMTREE_COOKIES\"; echo err >&2", "arg0"});
  cmd->Dir = "/tmp";
  auto out = std::make_shared<BufferWriter>();
  auto err = std::make_shared<BufferWriter>();
  cmd->Stdout = out;
  cmd->Stderr = err;
  PrepareOwnedStart(cmd->SysProcAttr);
  ASSERT_TRUE(cmd->Start());
  auto tree = OwnedTree::Own(*cmd);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(cmd->Wait());
  EXPECT_EQ(out->String(), "/tmp\narg0 " + cmd->SysProcAttr.owned_tree_cookie + "\n");
  EXPECT_EQ(err->String(), "err\n");
  tree->reset();
  cmd.reset();
}

// A daemon killed outright leaves its trees' cgroups; the next one ends
// what is in them and removes them, by the record.
TEST_F(TreeCgroupTest, ARecordedCgroupIsEndedAndRemovedByTheNextReap) {
  const fs::path records = fs::temp_directory_path() / ("kelm-cg-records-" + HexEncode(RandomBytes(6)));
  RecordedTree t;
  t.cookie = HexEncode(RandomBytes(16));
  t.cgroup = parent_ + "/kelm-tree-" + t.cookie;
  ASSERT_EQ(::mkdir(t.cgroup.c_str(), 0755), 0) << std::strerror(errno);
  // A process moved into it that carries no cookie and was not started by
  // a recorded leader: only the cgroup names it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/usr/bin/env", "env", "-i", "/bin/sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  {
    std::ofstream procs(t.cgroup + "/cgroup.procs");
    procs << pid << "\n";
  }
  const NamedProcess sleeper = Named(pid);
  EXPECT_EQ(cgroupOf(pid), relative(t.cgroup));
  fs::create_directories(records);
  std::ofstream(records / (t.cookie + ".tree")) << FormatTreeRecord(t);

  auto report = ReapRecordedTrees(records.string(), 10s);
  EXPECT_TRUE(report.problems.empty()) << report.problems.front().Message();
  ASSERT_EQ(report.ended.size(), 1u);
  EXPECT_EQ(report.ended[0].tree.cgroup, t.cgroup);
  EXPECT_EQ(report.ended[0].killed, 1);
  EXPECT_TRUE(report.ended[0].gone);
  EXPECT_EQ(report.cleared, 1);
  // Ended (and reaped by the reap as an orphan of this subreaper would be).
  EXPECT_TRUE(EndsSoon(sleeper));
  (void)::waitpid(pid, nullptr, WNOHANG);
  EXPECT_FALSE(fs::exists(t.cgroup));
  EXPECT_TRUE(fs::is_empty(records));
  fs::remove_all(records);
}

// The record names each tree's cgroup before the child exists, and is
// cleared once the tree and its cgroup are gone.
TEST_F(TreeCgroupTest, TheRecordNamesTheCgroup) {
  const fs::path records = fs::temp_directory_path() / ("kelm-cg-records-" + HexEncode(RandomBytes(6)));
  ASSERT_TRUE(EnableTreeRecord(records.string()));
  auto cmd = Cmd::Command("/bin/sleep", {"300"});
  PrepareOwnedStart(cmd->SysProcAttr);
  ASSERT_TRUE(cmd->Start());
  auto tree = OwnedTree::Own(*cmd);
  ASSERT_TRUE(tree);
  const fs::path file = records / (cmd->SysProcAttr.owned_tree_cookie + ".tree");
  auto text = ReadFile(file.string());
  ASSERT_TRUE(text);
  auto rec = ParseTreeRecord(*text);
  ASSERT_TRUE(rec) << *text;
  EXPECT_EQ(rec->cgroup, parent_ + "/kelm-tree-" + cmd->SysProcAttr.owned_tree_cookie);
  EXPECT_EQ(rec->leader, cmd->Pid());
  tree->reset();
  cmd.reset();
  DisableTreeRecord();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(rec->cgroup));
  fs::remove_all(records);
}

TEST(TreeCgroupChoiceTest, AParentOutsideThisProcessesCgroupIsRefused) {
  auto own = OwnCgroupDir();
  if (!own) GTEST_SKIP() << "no cgroup v2 here: " << own.error().Message();
  for (const std::string& parent : {std::string("/tmp"), *own + "-sibling", *own + "/missing"}) {
    auto c = EnableTreeCgroups(parent);
    EXPECT_EQ(c.form, "process group and cookie") << parent;
    EXPECT_TRUE(c.reason) << parent;
  }
  DisableTreeCgroups();
  EXPECT_EQ(CurrentTreeContainment().form, "process group and cookie");
}

}  // namespace
}  // namespace tree_cgroup_test
}  // namespace kelm::platform
